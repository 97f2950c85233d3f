// Stand-in for the outside service process: makes the request channel and the state word, answers
// requests on each client process's output channel and raises events on its event channel.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim::service {

// One request as it arrived: the header's fields and the payload bytes.
struct Request {
    uint32_t process = 0;
    uint32_t thread = 0;
    uint8_t function = 0;
    bool headerReservedZero = true;  // bytes 9-63 of the header apart from the length
    std::vector<uint8_t> payload;
};

// What to send for one function instead of the stand-in's own answer.
struct CannedReply {
    std::vector<uint8_t> payload;  // result word first
    bool overrideLength = false;   // send lengthField in the header instead of payload.size()
    uint32_t lengthField = 0;
    bool otherThreadFirst = false;  // send a reply addressed to another thread first:
    std::vector<uint8_t> otherThreadPayload;  // its payload (empty: the same as payload)
    bool vanish = false;            // close the output FIFO instead of answering (after the
                                    // reply's bytes up to its first pause, when pausesAt has one)
    bool hold = false;              // answer only when released (or a cancel arrives: result 1)
    bool drop = false;              // never answer: as a service that lost the request, or its reply
    // The word after the result counts the requests of this function answered so far with this reply
    // (1 for the first, again after clearReply): which request an answer belongs to shows.
    bool numbered = false;
    // Offsets into the reply (its 16-byte header first) at which its writer pauses until
    // resumeReply(), one after the other: a service descheduled in the middle of a reply. Nothing else
    // is answered meanwhile.
    std::vector<uint32_t> pausesAt;
};

struct Config {
    std::string pipeDirectory;  // with trailing slash, as the client's seam
    // The key-file prefix in force (as the platform's seam). When set, whatever was planted at the
    // stand-in's names (a link, anything but a regular file of its own at a key file's name, anything
    // but its own FIFO at a FIFO's) is removed before it makes its objects, as a service starting
    // afresh clears its names. Empty: nothing is cleared.
    std::string keyFilePrefix;
    uint32_t imageRows = 16;
    uint32_t imageColumns = 12;
    // When not empty, the captured image's pixels (rows x columns, row after row) instead of the pattern.
    std::vector<uint8_t> imagePixels;
    uint32_t imageQuality = 0;
    // A capture raises "swipe now" (event 8) to the sensor's callbacks before the image, as a sensor
    // that arms does; off by default so that event counts of older tests stay as they were.
    bool announceSwipe = false;
    // When not empty, a sensor of this id is announced (arriving, then ready) to every client
    // callback as it is added, as a service with a sensor attached does.
    std::string announceSensor;
    // A capture started with a canned reply (one that raises no events) waits; with this set, an
    // abort of its sensor ends it with its completion, 501, after the abort's answer, as the service
    // confirms an abort. Off: the abort is answered and the capture's end is the test's to send.
    bool abortEndsCapture = false;
    // The state word's segment attached where it exists (as the platform's create-or-attach does),
    // rather than made afresh: its maker may be another process.
    bool attachStateSegment = false;
    // Hello makes the process's output FIFO anew, as a service that creates a process's channels at
    // hello may: one already at the name (left by a set-up that failed after an earlier hello) is
    // removed once the process has opened it again. Its writing end, opened to see that, is closed
    // then (the old FIFO ends) or kept until the stand-in stops (it stays silent).
    enum class OutputAnew { No, OldEnds, OldSilent };
    OutputAnew helloMakesOutputAnew = OutputAnew::No;
    // Hello is answered before the process's event channel is made, which waits for
    // makeLateEventChannels(), as a service busy at that moment makes it later.
    bool eventChannelLate = false;
};

class ServiceStandIn {
public:
    // Creates "CH_REQUEST" and "FPServiceInfoFileMapping" and starts answering.
    static std::unique_ptr<ServiceStandIn> start(const Config& config);
    ~ServiceStandIn();

    void setState(uint32_t state);
    // Goes as a killed service goes: every FIFO end of its closes, and nothing more (no stopped state,
    // no last events, its names left behind); it answers nothing after.
    void die();
    // Goes as die() does, and a new service starts in its place at once: it keeps the request FIFO and
    // reads it again at once, makes a new state segment (the old one removed, still mapped by its
    // clients and never saying stopped) and knows no client process. Canned replies, stalls and
    // faults stay as they were set.
    bool restartAtOnce();
    // The quality word of the images captured from now on (Config::imageQuality at start).
    void setImageQuality(uint32_t quality);
    // While suspended, function 52 reports 1 and functions outside the suspended set get 357.
    void setSuspended(bool suspended);
    void setReply(uint8_t function, const CannedReply& reply);
    void clearReply(uint8_t function);
    // Misbehaves from now on: replyPercent of the replies that are not canned go wrong at random, and
    // ahead of eventPercent of the requests' events go bad events (see service_faults.h); 0 and 0
    // behave again. Identify and verify still get their outcome's events, so callers never wait for ever.
    void misbehave(uint32_t seed, uint32_t replyPercent, uint32_t eventPercent);
    // Faulty replies and events made so far.
    uint64_t faultsMade();
    // Replies and events to a process that could not be written (the process gone, or the stand-in
    // stopping, before its side of the FIFO was open; goodbye's end event after about 2 s): a
    // stall's first suspects.
    uint64_t repliesLost();
    uint64_t eventsLost();
    // Requests whose writer ended in their middle (killed while it wrote): dropped, never answered.
    uint64_t requestsCut();
    // Posts of the request channel's event that no request took (taking them).
    uint32_t requestSignalsLeft();

    // Answers a held request with the given result word, or with the given payload.
    bool releaseHeld(uint8_t function, uint32_t result);
    bool releaseHeld(uint8_t function, const std::vector<uint8_t>& payload);
    bool waitForHeld(uint8_t function, uint32_t ms);
    // A reply's writer paused inside it (CannedReply::pausesAt): waits for that, and lets it go on to
    // its next pause or its end.
    bool waitForReplyPause(uint32_t ms);
    void resumeReply();

    // The next request of that function is taken and then not answered, nor any request after it,
    // until resumeStalled(): as a service stopped (SIGSTOP) or stuck in one request holds every request
    // behind it, and answers them in order once it goes on. Set while a stall holds, it stalls again at
    // the next request of that function once resumeStalled() lets the held one go; resumeStalled()
    // before a stall was reached clears it.
    void stallAt(uint8_t function);
    bool waitForStall(uint32_t ms);
    void resumeStalled();
    // Makes the event channels hello left to later (Config::eventChannelLate).
    bool makeLateEventChannels();

    std::vector<Request> requests();
    void clearRequests();
    // Waits until a request of that function has arrived (ms at most); false on time-out.
    bool waitForRequest(uint8_t function, uint32_t ms);

    // Raises an event on a client process's event channel, with callback and user data as given.
    bool raiseEvent(uint32_t process, uint32_t id, uint32_t status, uint64_t handle, uint64_t callback,
                    uint64_t userData, const std::vector<uint8_t>& payload);
    // Raises a client event to every client callback registered with function 3; how many it was
    // written to. A callback is registered just after its request is logged: an event raised between
    // the two reaches none.
    size_t raiseClientEvent(uint32_t id, uint32_t status, const std::vector<uint8_t>& payload);
    // Sends raw bytes on a client process's event channel (for malformed-input tests).
    bool sendRawEvent(uint32_t process, const std::vector<uint8_t>& bytes);

    // A packed image as events 5 and 50 carry it.
    std::vector<uint8_t> packedImage() const;
    uint32_t helloCount();
    uint32_t goodbyeCount();
    // Client processes whose channels are open now (from hello until goodbye has been answered).
    uint32_t processCount();

    struct Impl;

private:
    explicit ServiceStandIn(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim::service
