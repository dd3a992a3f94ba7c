#pragma once
// Scheduling of the threads that carry the live stream.
namespace brivo::platform {

// For the thread that reads OBS's stream and writes it on: it should not
// preempt the process that wakes it. A publisher writes a message in pieces
// (a chunk header, then its body); a reader that takes the processor at the
// first piece goes back to sleep at once and has to be woken again for the
// rest, and each such switch costs far more than the bytes it moves. Left
// to run when the publisher yields, it takes the whole message at one wake.
// Linux: the batch policy (same share of the processor, no preemption on
// wake-up; the threads it starts inherit it). Windows: nothing changes.
// Best effort.
void markStreamReaderThread();

}  // namespace brivo::platform
