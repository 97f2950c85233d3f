// The swipe model over synthetic ridges that the imaging stack tests swipe (module flex 14).
#pragma once

#include "sim/swipe/swipe_model.h"
#include "sim/swipe/synthetic_swipes.h"

inline swipe_model::SwipeModel ridgeSwipeModel() {
    static const swipe_model::GreyImage finger = swipe_model::syntheticRidges(300, 500, 9, 150, 150);
    swipe_model::SwipeConfig config;
    config.noiseSigma = 2;
    config.lineBytes = synthswipe::kLineBytes;
    return swipe_model::SwipeModel(finger, config);
}
