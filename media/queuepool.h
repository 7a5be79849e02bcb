// Fixed-size ring queues carved out of one pool allocation. One producer thread and one
// consumer thread use a queue without locks: elements are written and read in place.
#pragma once

#include <atomic>
#include <cstdint>

// A ring of iMaxElemNum slots of iElemSize bytes; each slot holds an int32 length (host byte
// order) followed by the payload. Empty when read == write; full when (write + 1) mod N ==
// read, so it holds at most N - 1 elements.
struct UtQueue {
    int32_t iInUse;                   // 1 while handed out, 0 while free
    int32_t iTag;                     // the caller's value, kept and not otherwise used
    int32_t iElemSize;                // bytes per slot, the length field included
    int32_t iMaxElemNum;              // slot count
    std::atomic<int32_t> iReadIdx;    // written only by the consumer (release)
    std::atomic<int32_t> iWriteIdx;   // written only by the producer (release)
    uint8_t* pData;                   // the queue's data area inside the pool
};

struct UtPool {
    int32_t iQueueNum;     // fixed at construction
    int32_t iQueueInUse;   // 0 .. iQueueNum
    int32_t iQueueStride;  // bytes from one queue to the next (header plus data area)
    UtQueue* pFirstQueue;  // directly behind the pool header
    int32_t iQueueDataSize;  // data bytes per queue as constructed (the stride may add padding)
};

// A new pool of iQueueNum free queues with iDataSize data bytes each, or null.
UtPool* utpoolConstruct(int32_t iQueueNum, int32_t iDataSize);
// Frees the pool, whatever queues are still in use; 0, or -1 for null.
int32_t utpoolDestruct(UtPool* pPool);
// The first free queue, set up empty, or null.
UtQueue* utpoolAllocQueue(UtPool* pPool, int32_t iMaxElemNum, int32_t iElemSize, int32_t iTag);
// 0: the queue is zeroed and returned to the pool; -1 on failure.
int32_t utpoolFreeQueue(UtPool* pPool, UtQueue* pQueue);

// Consumer: the head element's stored length with *ppData set to its payload, or -1 (and
// *ppData null) when there is none; the element stays in the queue.
int32_t utpoolGetData(UtQueue* pQueue, uint8_t** ppData);
// Consumer: 0 when the head element is removed; -1 on failure. pData is not used.
int32_t utpoolReleaseData(UtQueue* pQueue, uint8_t* pData);

// Producer: the slot at the write index (its length field; the payload follows), or null
// when the queue is full; nothing is added yet.
uint8_t* utpoolGetTailElemPtr(UtQueue* pQueue);
// Producer: the slot at the write index becomes the newest element; 0 (-1 for null).
// Call only after utpoolGetTailElemPtr has returned a slot.
int32_t utpoolCommitTailElem(UtQueue* pQueue);
