// Threads: one producer (GetTailElemPtr/CommitTailElem) and one consumer (GetData/ReleaseData)
// per queue; construction, allocation, freeing and destruction happen while neither runs.
// Crossing fields: write index (producer stores with release, consumer loads with acquire),
// read index (consumer stores with release, producer loads with acquire); the rest is fixed.
#include "queuepool.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "trace.h"

namespace {

// Queue headers must stay aligned when the data areas have odd sizes.
constexpr int64_t kQueueAlign = alignof(UtQueue);

uint8_t* QueueData(UtQueue* q) {
    return reinterpret_cast<uint8_t*>(q) + sizeof(UtQueue);
}

// The offset is counted in bytes because the stride includes the data area, and in 64 bits because
// index times stride can pass the 32-bit range.
UtQueue* QueueAt(UtPool* pool, int32_t i) {
    return reinterpret_cast<UtQueue*>(reinterpret_cast<uint8_t*>(pool->pFirstQueue) +
                                      static_cast<int64_t>(i) * pool->iQueueStride);
}

// Clearing iInUse makes the consumer calls and utpoolGetTailElemPtr refuse the queue. Relaxed
// stores are enough because no producer or consumer runs at this point.
void ResetQueue(UtQueue* q) {
    q->iInUse = 0;
    q->iTag = 0;
    q->iElemSize = 0;
    q->iMaxElemNum = 0;
    q->iReadIdx.store(0, std::memory_order_relaxed);
    q->iWriteIdx.store(0, std::memory_order_relaxed);
    q->pData = nullptr;
}

}  // namespace

UtPool* utpoolConstruct(int32_t iQueueNum, int32_t iDataSize) {
    if (iQueueNum <= 0 || iDataSize <= 0) {
        TRACE("utpoolConstruct():Invalid Input\n");
        return nullptr;
    }
    // Sizes in 64 bits: a stride or a total that does not fit is refused, never wrapped.
    int64_t stride = static_cast<int64_t>(sizeof(UtQueue)) + iDataSize;
    // Rounds up to the next multiple of the alignment: with a 32-byte header, 8-byte alignment and
    // 10 data bytes, 42 becomes 48, so the next header is aligned too.
    stride = (stride + kQueueAlign - 1) / kQueueAlign * kQueueAlign;
    if (stride > INT32_MAX) {
        TRACE("utpoolConstruct():Invalid Input\n");
        return nullptr;
    }
    // Both factors are below 2^31, so the product stays below 2^62 and cannot wrap.
    uint64_t total = sizeof(UtPool) + static_cast<uint64_t>(iQueueNum) * static_cast<uint64_t>(stride);
    void* mem = calloc(1, total);
    if (!mem) {
        TRACE("utpoolConstruct():Malloc fail\n");
        return nullptr;
    }
    UtPool* pool = static_cast<UtPool*>(mem);
    pool->iQueueNum = iQueueNum;
    pool->iQueueInUse = 0;
    pool->iQueueStride = static_cast<int32_t>(stride);
    pool->pFirstQueue = reinterpret_cast<UtQueue*>(static_cast<uint8_t*>(mem) + sizeof(UtPool));
    pool->iQueueDataSize = iDataSize;
    for (int32_t i = 0; i < iQueueNum; ++i) {
        // Placement new starts the life of the atomics inside the raw block; utpoolDestruct ends
        // it with explicit destructor calls.
        UtQueue* q = new (QueueAt(pool, i)) UtQueue;
        ResetQueue(q);
    }
    return pool;
}

int32_t utpoolDestruct(UtPool* pPool) {
    if (!pPool) return -1;
    // The queues were not allocated one by one, so each is destroyed by hand and the single block
    // is freed once. Every queue and payload pointer taken from the pool dangles afterwards.
    for (int32_t i = 0; i < pPool->iQueueNum; ++i) QueueAt(pPool, i)->~UtQueue();
    free(pPool);
    return 0;
}

UtQueue* utpoolAllocQueue(UtPool* pPool, int32_t iMaxElemNum, int32_t iElemSize, int32_t iTag) {
    if (!pPool) return nullptr;
    if (pPool->iQueueInUse >= pPool->iQueueNum) {
        TRACE("utpoolAllocQueue():The Pool is Full!\n");
        return nullptr;
    }
    // A slot must hold its length field, and the ring needs at least one slot to index.
    if (iMaxElemNum <= 0 || iElemSize < static_cast<int32_t>(sizeof(int32_t))) {
        TRACE("utpoolAllocQueue():Invalid Input : iMaxElemNum = %d iElemSize = %d\n", iMaxElemNum,
              iElemSize);
        return nullptr;
    }
    // The product in 64 bits: a product beyond 32 bits is too large, not a wrapped small one.
    int64_t need = static_cast<int64_t>(iMaxElemNum) * iElemSize;
    // Compared with the size asked for at construction, not with the stride, so alignment padding
    // is never handed out. For example, 4 slots of 100 bytes need 400 data bytes and hold at most
    // 3 elements.
    if (need > pPool->iQueueDataSize) {
        TRACE("utpoolAllocQueue():The total size is Too Large : iMaxElemNum = %d iElemSize = %d\n",
              iMaxElemNum, iElemSize);
        return nullptr;
    }
    UtQueue* found = nullptr;
    // First fit: a freed queue with the lowest index is the next one handed out.
    for (int32_t i = 0; i < pPool->iQueueNum; ++i) {
        UtQueue* q = QueueAt(pPool, i);
        if (q->iInUse == 0) {
            found = q;
            break;
        }
    }
    if (!found) return nullptr;
    found->iMaxElemNum = iMaxElemNum;
    found->iElemSize = iElemSize;
    found->iTag = iTag;
    found->pData = QueueData(found);
    found->iReadIdx.store(0, std::memory_order_relaxed);
    found->iWriteIdx.store(0, std::memory_order_relaxed);
    // The flag is a plain integer, so the queue may be passed to its two threads only once this
    // call has returned.
    found->iInUse = 1;
    pPool->iQueueInUse++;
    TRACE("utpoolAllocQueue end\n");
    return found;
}

int32_t utpoolFreeQueue(UtPool* pPool, UtQueue* pQueue) {
    if (!pPool || !pQueue) return -1;
    if (pPool->iQueueInUse <= 0) {
        TRACE("utpoolFreeQueue():The Queue is Empty!\n");
        return -1;
    }
    // A second free of the same queue ends here, because ResetQueue has cleared the flag;
    // iQueueInUse is therefore not lowered twice.
    if (pQueue->iInUse != 1) {
        TRACE("utpoolFreeQueue():The Queue is not in use!\n");
        return -1;
    }
    // Stride minus header covers the whole data area, padding included, whatever slot layout the
    // last user chose.
    memset(QueueData(pQueue), 0, static_cast<size_t>(pPool->iQueueStride) - sizeof(UtQueue));
    ResetQueue(pQueue);
    pPool->iQueueInUse--;
    return 0;
}

// Reads without moving the index, so repeated calls give the same element until utpoolReleaseData.
// A stored length of 0 is returned as 0, distinct from the -1 of an empty queue.
int32_t utpoolGetData(UtQueue* pQueue, uint8_t** ppData) {
    if (!pQueue || !ppData) return -1;
    *ppData = nullptr;
    if (pQueue->iInUse != 1) {
        TRACE("utpoolGetData():QUEUE NOT IN USE!\n");
        return -1;
    }
    int32_t rd = pQueue->iReadIdx.load(std::memory_order_relaxed);
    // Pairs with the release store in utpoolCommitTailElem: once the new index is seen, the slot's
    // length and payload are visible too.
    int32_t wr = pQueue->iWriteIdx.load(std::memory_order_acquire);
    if (rd == wr) return -1;
    uint8_t* slot = pQueue->pData + static_cast<int64_t>(rd) * pQueue->iElemSize;
    *ppData = slot + sizeof(int32_t);
    int32_t len;
    memcpy(&len, slot, sizeof len);  // slots of odd sizes leave the length unaligned
    return len;
}

int32_t utpoolReleaseData(UtQueue* pQueue, uint8_t* pData) {
    (void)pData;
    if (!pQueue) return -1;
    if (pQueue->iInUse != 1) {
        TRACE("utpoolReleaseData():The Queue is not in use!\n");
        return -1;
    }
    int32_t rd = pQueue->iReadIdx.load(std::memory_order_relaxed);
    int32_t wr = pQueue->iWriteIdx.load(std::memory_order_acquire);
    // Without this check an extra release would push the read index past the write index and make
    // old slots look filled.
    if (rd == wr) {
        TRACE("utpoolReleaseData():The Queue is Empty!\n");
        return -1;
    }
    // The release store hands the slot back to the producer, so the payload must not be touched
    // after this. With 4 slots, index 3 wraps to 0.
    pQueue->iReadIdx.store((rd + 1) % pQueue->iMaxElemNum, std::memory_order_release);
    return 0;
}

uint8_t* utpoolGetTailElemPtr(UtQueue* pQueue) {
    if (!pQueue) return nullptr;
    if (pQueue->iInUse != 1) {
        TRACE("utpoolGetTailElemPtr():The Queue is not in use!\n");
        return nullptr;
    }
    int32_t wr = pQueue->iWriteIdx.load(std::memory_order_relaxed);
    int32_t rd = pQueue->iReadIdx.load(std::memory_order_acquire);
    // One slot stays unused to tell full from empty: with 4 slots, write 3 and read 0 is full,
    // holding slots 0 to 2. A queue of one slot is thus always full.
    if ((wr + 1) % pQueue->iMaxElemNum == rd) {
        TRACE("utpoolGetTailElemPtr():The Queue is Full!\n");
        return nullptr;
    }
    // The index does not move here, so a second call before the commit returns the same slot.
    return pQueue->pData + static_cast<int64_t>(wr) * pQueue->iElemSize;
}

int32_t utpoolCommitTailElem(UtQueue* pQueue) {
    if (!pQueue) return -1;
    int32_t wr = pQueue->iWriteIdx.load(std::memory_order_relaxed);
    // Publishes the slot, so length and payload must be written before this call. Fullness is not
    // checked again: advancing a full ring would make both indexes equal, which reads as empty.
    pQueue->iWriteIdx.store((wr + 1) % pQueue->iMaxElemNum, std::memory_order_release);
    return 0;
}
