/*
 * Exercises a fixed-size ring queue carved out of a preallocated pool: first its rules one call at
 * a time, then the life of pool and queues, then one writer thread against one reader thread. An
 * element passes through four calls: take the tail slot, write a 4-byte length and the payload
 * into it, commit, then get and release on the reading side. Get does not consume, so an element
 * stays at the head until it is released. The single-threaded tests also compare the trace output,
 * which tells apart failures that return the same value.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "queuepool.h"
#include "timing.h"
#include "trace_capture.h"

namespace {

// "" expects no line; otherwise exactly one line of the module with that message.
void ExpectTrace(TraceCapture& log, const std::string& text, const std::string& what) {
    // Take also empties the log, so a check sees just the lines written since the previous one.
    std::vector<std::string> lines = log.Take();
    if (text.empty()) {
        EXPECT_TRUE(lines.empty()) << what << ": unexpected " << (lines.empty() ? "" : lines[0]);
        return;
    }
    // Guards the lines[0] accesses below. A failed ASSERT leaves this helper only; the calling
    // test goes on.
    ASSERT_EQ(lines.size(), 1u) << what;
    EXPECT_EQ(lines[0].substr(0, 15), "[queuepool.cpp:") << what;
    EXPECT_EQ(TraceMessage(lines[0]), text) << what << ": " << lines[0];
}

const char kFull[] = "utpoolGetTailElemPtr():The Queue is Full!\n";
const char kReleaseEmpty[] = "utpoolReleaseData():The Queue is Empty!\n";

// The four queue calls that a step can make.
enum Op { kTail, kCommit, kGet, kRelease };
// One row of the table in RingRules; the meaning of value and ok depends on op.
struct RingStep {
    Op op;
    int32_t value;       // kCommit: the length stored; kGet: the length expected (-1: none)
    bool ok;             // kTail: a slot expected; kRelease: 0 expected
    const char* trace;   // "" when the step writes nothing
};

// Runs a table of steps against one queue, checking result, slot address and trace after each. The
// steps share the queue's state, so inserting or moving a row changes what the later rows must
// expect.
TEST(QueuePool, RingRules) {
    TraceCapture log;
    UtPool* pool = utpoolConstruct(1, 4 * 16);
    ASSERT_NE(pool, nullptr);
    UtQueue* q = utpoolAllocQueue(pool, 4, 16, 0);
    ASSERT_NE(q, nullptr);
    ExpectTrace(log, "utpoolAllocQueue end\n", "alloc");

    // With 4 slots, three commits bring the write index to 3 while the read index is 0. A fourth
    // would wrap it to 0, equal to the read index, which is the empty state, so the tail is
    // refused. One release moves the read index to 1 and lets 104 into slot 3.
    const RingStep steps[] = {
        {kGet, -1, false, ""},                    // empty: -1, payload null, silent
        {kRelease, 0, false, kReleaseEmpty},      // empty release: -1 with a message
        {kTail, 0, true, ""}, {kCommit, 101, true, ""},
        {kTail, 0, true, ""}, {kCommit, 102, true, ""},
        {kTail, 0, true, ""}, {kCommit, 103, true, ""},
        {kTail, 0, false, kFull},                 // 4 slots hold 3 elements
        {kTail, 0, false, kFull},                 // the message comes every time
        {kGet, 101, true, ""}, {kGet, 101, true, ""},  // no release: the same element
        {kRelease, 0, true, ""},
        {kTail, 0, true, ""}, {kCommit, 104, true, ""},  // one more fits after a release
        {kTail, 0, false, kFull},
        {kGet, 102, true, ""}, {kRelease, 0, true, ""},
        {kGet, 103, true, ""}, {kRelease, 0, true, ""},
        {kGet, 104, true, ""}, {kRelease, 0, true, ""},
        {kGet, -1, false, ""}, {kRelease, 0, false, kReleaseEmpty},
    };
    int i = 0;
    for (const RingStep& s : steps) {
        std::string what = "step " + std::to_string(i++);
        switch (s.op) {
            case kTail: {
                uint8_t* slot = utpoolGetTailElemPtr(q);
                EXPECT_EQ(slot != nullptr, s.ok) << what;
                if (slot) {
                    // Taking the tail leaves the write index alone; the commit moves it. The slot
                    // must therefore lie at the index as it still stands after the call.
                    EXPECT_EQ(slot, q->pData + q->iWriteIdx.load() * q->iElemSize) << what;
                }
                break;
            }
            case kCommit: {
                // Finds the slot again from the write index, which is valid because each kCommit
                // row follows a successful kTail. The length fills bytes 0 to 3 and its low byte
                // is repeated over the other 12, so 101 stores 0x65 there.
                uint8_t* slot = q->pData + q->iWriteIdx.load() * q->iElemSize;
                memcpy(slot, &s.value, 4);
                memset(slot + 4, s.value & 0xff, 12);
                EXPECT_EQ(utpoolCommitTailElem(q), 0) << what;
                break;
            }
            case kGet: {
                // Any non-null address would do: it shows that a failing get sets the pointer to
                // null itself.
                uint8_t* payload = reinterpret_cast<uint8_t*>(&i);  // must be overwritten
                int32_t r = utpoolGetData(q, &payload);
                EXPECT_EQ(r, s.value) << what;
                if (s.ok) {
                    ASSERT_NE(payload, nullptr) << what;
                    // The payload begins behind the 4-byte length, so payload[11] below is byte
                    // 15, the last of the 16-byte slot.
                    EXPECT_EQ(payload, q->pData + q->iReadIdx.load() * q->iElemSize + 4) << what;
                    EXPECT_EQ(payload[11], s.value & 0xff) << what;
                } else {
                    EXPECT_EQ(payload, nullptr) << what;
                }
                break;
            }
            case kRelease:
                EXPECT_EQ(utpoolReleaseData(q, nullptr), s.ok ? 0 : -1) << what;
                break;
        }
        ExpectTrace(log, s.trace, what);
    }
    EXPECT_EQ(utpoolFreeQueue(pool, q), 0);
    EXPECT_EQ(utpoolDestruct(pool), 0);
}

// Ten elements pass one by one through 4 slots, so both indices end at 10 % 4 = 2. The first has
// length 0, which get must return as 0 and not confuse with the -1 of an empty queue.
TEST(QueuePool, IndicesWrap) {
    TraceCapture log;
    UtPool* pool = utpoolConstruct(1, 4 * 8);
    UtQueue* q = utpoolAllocQueue(pool, 4, 8, 0);
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 10; ++i) {
        uint8_t* slot = utpoolGetTailElemPtr(q);
        ASSERT_NE(slot, nullptr);
        memcpy(slot, &i, 4);
        utpoolCommitTailElem(q);
        uint8_t* payload = nullptr;
        ASSERT_EQ(utpoolGetData(q, &payload), i);
        ASSERT_EQ(utpoolReleaseData(q, payload), 0);
    }
    EXPECT_EQ(q->iReadIdx.load(), 2);
    EXPECT_EQ(q->iWriteIdx.load(), 2);
    utpoolDestruct(pool);
}

TEST(QueuePool, PoolAndQueueLifecycle) {
    TraceCapture log;
    // Construction refusals, including a per-queue size whose stride would pass 32 bits.
    const struct { int32_t num, bytes; } bad[] = {{0, 100}, {2, 0}, {-1, 100}, {2, -5},
                                                 {1, INT32_MAX}, {1, INT32_MAX - 8}};
    for (auto& b : bad) {
        EXPECT_EQ(utpoolConstruct(b.num, b.bytes), nullptr) << b.num << " " << b.bytes;
        ExpectTrace(log, "utpoolConstruct():Invalid Input\n", "construct");
    }
    EXPECT_EQ(utpoolDestruct(nullptr), -1);
    EXPECT_EQ(utpoolAllocQueue(nullptr, 4, 4, 0), nullptr);
    EXPECT_EQ(utpoolFreeQueue(nullptr, nullptr), -1);
    uint8_t* p = nullptr;
    EXPECT_EQ(utpoolGetData(nullptr, &p), -1);
    EXPECT_EQ(utpoolReleaseData(nullptr, nullptr), -1);
    EXPECT_EQ(utpoolGetTailElemPtr(nullptr), nullptr);
    // One check covers all the null calls above: they fail without writing a line.
    ExpectTrace(log, "", "null arguments");

    // Two queues of an odd data size: the second queue header stays aligned (UBSan checks).
    UtPool* pool = utpoolConstruct(2, 4 * 13);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->iQueueNum, 2);
    EXPECT_EQ(pool->iQueueInUse, 0);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(pool->pFirstQueue), reinterpret_cast<uint8_t*>(pool) + sizeof(UtPool));

    const std::string tooLarge = "utpoolAllocQueue():The total size is Too Large : ";
    // The count of queues in use is looked at first, hence this message. The second free of q1
    // further down happens while q2 is in use and gets the per-queue message instead.
    EXPECT_EQ(utpoolFreeQueue(pool, pool->pFirstQueue), -1);
    ExpectTrace(log, "utpoolFreeQueue():The Queue is Empty!\n", "free with none in use");

    EXPECT_EQ(utpoolAllocQueue(pool, 4, 14, 0), nullptr);  // one byte more than the data
    ExpectTrace(log, tooLarge + "iMaxElemNum = 4 iElemSize = 14\n", "too large");
    // 65536 x 65536 wraps to 0 in 32 bits; it is still too large.
    EXPECT_EQ(utpoolAllocQueue(pool, 65536, 65536, 0), nullptr);
    ExpectTrace(log, tooLarge + "iMaxElemNum = 65536 iElemSize = 65536\n", "wrapped product");
    // A slot without room for its length, or a ring without slots, cannot work.
    EXPECT_EQ(utpoolAllocQueue(pool, 0, 8, 0), nullptr);
    ExpectTrace(log, "utpoolAllocQueue():Invalid Input : iMaxElemNum = 0 iElemSize = 8\n", "no slots");
    EXPECT_EQ(utpoolAllocQueue(pool, 4, 3, 0), nullptr);
    ExpectTrace(log, "utpoolAllocQueue():Invalid Input : iMaxElemNum = 4 iElemSize = 3\n", "tiny slot");

    UtQueue* q1 = utpoolAllocQueue(pool, 4, 13, 7);  // exactly the data bytes
    ASSERT_NE(q1, nullptr);
    ExpectTrace(log, "utpoolAllocQueue end\n", "alloc 1");
    EXPECT_EQ(q1, pool->pFirstQueue);
    EXPECT_EQ(q1->iTag, 7);
    EXPECT_EQ(q1->iInUse, 1);
    // 2 x 26 is 52 bytes like 4 x 13: the limit is on the product, and queues of one pool may
    // differ in shape.
    UtQueue* q2 = utpoolAllocQueue(pool, 2, 26, 0);
    ASSERT_NE(q2, nullptr);
    ExpectTrace(log, "utpoolAllocQueue end\n", "alloc 2");
    EXPECT_EQ(reinterpret_cast<uintptr_t>(q2) % alignof(UtQueue), 0u);
    // A lower bound and not an equality, as padding may lie between the first queue's data and the
    // second header.
    EXPECT_GE(reinterpret_cast<uint8_t*>(q2), q1->pData + 4 * 13);
    EXPECT_EQ(pool->iQueueInUse, 2);
    // Four bytes would fit easily; the number of queues is what is exhausted.
    EXPECT_EQ(utpoolAllocQueue(pool, 1, 4, 0), nullptr);
    ExpectTrace(log, "utpoolAllocQueue():The Pool is Full!\n", "pool full");

    // Fill q1 with data, free it: the next allocation takes it again, empty and zeroed.
    for (int i = 0; i < 3; ++i) {
        uint8_t* slot = utpoolGetTailElemPtr(q1);
        ASSERT_NE(slot, nullptr);
        // Overwrites the length too, which is harmless because these elements are never read; they
        // only leave bytes that the next allocation has to clear.
        memset(slot, 0xAB, 13);
        utpoolCommitTailElem(q1);
    }
    EXPECT_EQ(utpoolFreeQueue(pool, q1), 0);
    // The header can still be read after the free, since the memory belongs to the pool until
    // utpoolDestruct.
    EXPECT_EQ(q1->iInUse, 0);
    EXPECT_EQ(utpoolFreeQueue(pool, q1), -1);
    ExpectTrace(log, "utpoolFreeQueue():The Queue is not in use!\n", "free twice");
    EXPECT_EQ(utpoolGetData(q1, &p), -1);
    EXPECT_EQ(p, nullptr);
    ExpectTrace(log, "utpoolGetData():QUEUE NOT IN USE!\n", "get on free queue");
    EXPECT_EQ(utpoolReleaseData(q1, nullptr), -1);
    ExpectTrace(log, "utpoolReleaseData():The Queue is not in use!\n", "release on free queue");
    EXPECT_EQ(utpoolGetTailElemPtr(q1), nullptr);
    ExpectTrace(log, "utpoolGetTailElemPtr():The Queue is not in use!\n", "tail on free queue");

    UtQueue* again = utpoolAllocQueue(pool, 4, 13, 0);
    ASSERT_EQ(again, q1);
    log.Take();
    EXPECT_EQ(again->iReadIdx.load(), 0);
    EXPECT_EQ(again->iWriteIdx.load(), 0);
    for (int i = 0; i < 4 * 13; ++i) EXPECT_EQ(again->pData[i], 0) << i;
    EXPECT_EQ(utpoolGetData(again, &p), -1);

    EXPECT_EQ(utpoolDestruct(pool), 0);  // with queues still in use
}

// Sends payloads of varying length, each with a checksum, from one thread to another. Without
// acquire/release on the indices ThreadSanitizer reports the payload accesses as races, and
// on weakly ordered machines the checksums would fail.
TEST(QueuePool, TwoThreadStress) {
#if PLX_SANITIZED_BUILD
    const uint32_t kCount = 300000;
#else
    const uint32_t kCount = 3000000;
#endif
    const int32_t kSlots = 16;
    // The largest element has 15 words and a checksum, 16 x 4 = 64 bytes, behind the 4-byte
    // length.
    const int32_t kElem = 4 + 64;
    UtPool* pool = utpoolConstruct(1, kSlots * kElem);
    UtQueue* q = utpoolAllocQueue(pool, kSlots, kElem, 0);
    ASSERT_NE(q, nullptr);

    // The producer meets a full queue often; its message goes nowhere meanwhile.
    fflush(stdout);
    // Keeps the real standard output for the end. The flush before it sends buffered text there,
    // and the flush after the join sends the producer's leftovers to /dev/null before the
    // descriptor is restored.
    int saved = dup(1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    close(devnull);

    std::thread producer([&] {
        for (uint32_t n = 0; n < kCount;) {
            uint8_t* slot = utpoolGetTailElemPtr(q);
            if (!slot) {
                std::this_thread::yield();
                continue;
            }
            // For n = 0 this gives 1 word, no data and a length of 8 bytes; for n = 14 it gives 15
            // words and 64 bytes.
            uint32_t words = 1 + n % 15;  // sequence, data..., checksum
            uint32_t* payload = reinterpret_cast<uint32_t*>(slot + 4);
            uint32_t sum = 0;
            payload[0] = n;
            for (uint32_t k = 1; k < words; ++k) {
                payload[k] = n * 2654435761u + k;
                sum += payload[k] ^ k;
            }
            payload[words] = sum ^ n;
            int32_t len = static_cast<int32_t>((words + 1) * 4);
            // Length and payload must be complete before the commit, which is what makes the slot
            // visible to the reader.
            memcpy(slot, &len, 4);
            utpoolCommitTailElem(q);
            ++n;
        }
    });
    // Errors are counted, not asserted, inside the loop: leaving the test early would destroy a
    // thread that was not joined, which terminates the process, and would leave standard output
    // redirected.
    uint32_t bad = 0;
    for (uint32_t n = 0; n < kCount;) {
        uint8_t* data = nullptr;
        int32_t len = utpoolGetData(q, &data);
        if (len <= 0) {
            std::this_thread::yield();
            continue;
        }
        // Derived from the expected sequence number and not from len, so a wrong length is noticed
        // and the reads stay within the slot.
        uint32_t words = 1 + n % 15;
        const uint32_t* payload = reinterpret_cast<const uint32_t*>(data);
        uint32_t sum = 0;
        for (uint32_t k = 1; k < words; ++k) sum += payload[k] ^ k;
        if (len != static_cast<int32_t>((words + 1) * 4) || payload[0] != n ||
            payload[words] != (sum ^ n))
            ++bad;
        // Comes after the last look at the payload, because from here on the producer may reuse
        // the slot.
        utpoolReleaseData(q, data);
        ++n;
    }
    producer.join();

    fflush(stdout);
    dup2(saved, 1);
    close(saved);

    EXPECT_EQ(bad, 0u);
    uint8_t* p = nullptr;
    // Nothing may be left over once every element was taken exactly once.
    EXPECT_EQ(utpoolGetData(q, &p), -1);
    utpoolFreeQueue(pool, q);
    utpoolDestruct(pool);
}

}  // namespace
