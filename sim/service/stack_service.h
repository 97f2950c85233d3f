// Stand-in for the service process that runs the real stack: it starts the in-process stack as the
// service does, makes the request channel and the state word, answers every function id by calling
// the stack's same operation, forwards each client's events to that client's event channel, and
// creates the ready file once the stack is up. Everything it made is removed when it ends, but what
// it is set to keep.
#pragma once

#include "tcs/tcs.h"

#include <memory>
#include <string>

namespace sim::service {

struct StackServiceConfig {
    std::string pipeDirectory;  // with trailing slash
    std::string keyFilePrefix;  // the key-file prefix in force; the ready file is prefix + "ServiceReady"
    // The person at the sensor: told, with the stack's name of the sensor, when a capture on it asks
    // for a swipe and when that capture (or the flow it belongs to) has ended.
    void (*swipeAsked)(const std::string& sensorName) = nullptr;
    void (*swipeEnded)(const std::string& sensorName) = nullptr;
    // The stack's start-up options (the host-key callbacks of a paired sensor's secure link).
    const StartupOption* startupOptions = nullptr;
    // A service slow at first: the first hello of each process is answered (its channels made) so
    // many ms after it came. 0: at once.
    uint32_t firstHelloLateMs = 0;
    // A call no cancel ends: each call of this function id (0: none) waits while the hold file is there.
    uint8_t heldFunction = 0;
    std::string holdFile;
    // Calls that meet: each call of this function id (0: none) waits until meetCount of them have come,
    // then they run one at a time in the order they came, each once the one before returned.
    uint8_t meetFunction = 0;
    uint32_t meetCount = 2;
    // A reaper slow to let go of the channels of a process that said goodbye: so many ms between
    // taking them up and removing them (0: at once), each step said in the log.
    uint32_t letGoLateMs = 0;
    // Only what the channels' contract fixes for a service (sim/service/README.md): a ready file
    // holding "1", every segment attached where it exists, the writers' request numbers not read.
    bool contractOnly = false;
    // A service killed between writing its ready file's draft and linking it: it kills itself there.
    bool dieAtReadyDraft = false;
    // How it reads its request FIFO (choices the channels' contract leaves a service): kept open from
    // the start, with a writing end of its own so that it never reads the FIFO's end; opened with a
    // plain read-only open once a request's event is set, read to its end, closed, and opened again at
    // the next event; or opened with a plain read-only open from the start and opened again at its
    // end, reopenPauseMs later.
    enum class RequestOpen { Kept, OnEvent, Plain };
    RequestOpen requestOpen = RequestOpen::Kept;
    uint32_t reopenPauseMs = 0;
    // The ready file's text of a service that keeps only the contract: "%p" its pid, "%t" the seconds
    // since 1970 at its writing.
    std::string readyText = "1";
    // Its objects made with the modes the channels' contract gives them (key files 0777; segments,
    // semaphores and FIFOs 0666), for every user's processes.
    bool everyone = false;
    // A child (named as the service, as a fork is) holds the request FIFO open for as long as the FIFO
    // is at its name: across the service's kill and its successor's start.
    bool childHoldsFifo = false;
    // That child ends once this file is there ("": it holds on).
    std::string childEndsWhen;
    // Another process named as the service (a child) attaches each process's output segment after the
    // service made it for hello and before hello is answered, and keeps it until this file is there
    // ("": none does).
    std::string attacherUntil;
    // Who makes each process's output segment, before the service attaches it for hello: the service
    // itself, or a child of it (named as the service, as a fork is) that ends at once, that runs on
    // under another name, or that holds none of the service's FIFOs (the last two until the service
    // ends). The segment's maker is then not a process that runs, named as the service and holding the
    // process's FIFOs.
    enum class OutputMaker { Service, Ended, OtherName, HoldsNothing };
    OutputMaker outputMaker = OutputMaker::Service;
    // At the hello of a process whose output FIFO it still holds a writer of, that writer is closed
    // once the process reads the FIFO again, and the FIFO opened anew for the answer: a service that
    // renews a known process's channels at its hello, from a thread that runs late.
    bool renewsWriterAtHello = false;
    // A ready file kept from its last start: opened only, made (and written) only where it is missing,
    // and left where it is when the service stops.
    bool keepsReadyFile = false;
    // A pause in its reading: once this file is there, its request FIFO is closed (its reading end and
    // the writing end it keeps) between two requests, and opened again after closedMs and the file
    // removed, or (closedMs 0) once the file is gone. A service that opens it at a request's event does
    // not open it meanwhile. "": never.
    std::string closeRequestsWhen;
    uint32_t closedMs = 0;
    // Its state word says stopped (5) while this file is there, and running (0) again once it is gone,
    // the service serving all along. "": never.
    std::string stoppedWhile;
    // Its request channel and state word kept at a clean stop, its word saying stopped (5), as System V
    // objects outlive their maker: a successor attaches them (with contractOnly; the full stand-in makes
    // them afresh). Its word then says stopped until it serves, once its stack is up.
    bool keepsObjects = false;
    // Once its stack is up it reads no request, its word saying stopped, until this file is there: a
    // service between its start and its serving. "": it serves at once.
    std::string servesWhen;
};

class StackService {
public:
    // Null when the stack or the channel could not be made (nothing is left behind then).
    static std::unique_ptr<StackService> start(const StackServiceConfig& config);
    ~StackService();

    struct Impl;

private:
    explicit StackService(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim::service
