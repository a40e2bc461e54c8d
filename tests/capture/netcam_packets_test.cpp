// The ring of a camera's own packets: what it keeps, where a movie starts,
// and how a movie that fell behind goes on.

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>
#include <string>

#include "capture/netcam_packets.hpp"

namespace {

// Packet n arrives at n * 100 ms; every fifth is a key frame; each is
// `size` bytes, its first byte n.
void push_packets(netcam_packet_ring &ring, int from, int to, int size = 1000) {
    for (int n = from; n < to; n++) {
        AVPacket *p = av_packet_alloc();
        ASSERT_EQ(av_new_packet(p, size), 0);
        p->data[0] = static_cast<uint8_t>(n);
        p->pts = p->dts = n;
        if (n % 5 == 0) p->flags |= AV_PKT_FLAG_KEY;
        ring.push(p, n * 100000LL);
        EXPECT_EQ(p->size, 0); // taken over
        av_packet_free(&p);
    }
}

std::string firsts(const netcam_packet_batch &b) {
    std::string s;
    for (size_t i = 0; i < b.count; i++)
        s += std::to_string(b.pkts[i]->data[0]) + " ";
    return s;
}

TEST(NetcamPackets, KeepsTheWindowBackToAKeyFrame) {
    struct {
        int keep_ms;
        int packets;
        size_t max_bytes;
        uint64_t first; // sequence number of the oldest packet kept (packet n is n + 1)
    } cases[] = {
        // 1 s back from packet 29 (2.9 s) is 1.9 s: packet 19; its key frame is 15.
        {1000, 30, 1 << 20, 16},
        // The window starts exactly on a key frame.
        {1000, 31, 1 << 20, 21},
        // Everything fits in the window.
        {10000, 30, 1 << 20, 1},
        // The byte bound drops whole groups: 12 packets fit, so from 20 on.
        {10000, 30, 12000, 21},
        // A bound below one group: the oldest packets go one by one.
        {10000, 30, 3000, 28},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.keep_ms);
        netcam_packet_ring ring(c.keep_ms * 1000LL, c.max_bytes);
        push_packets(ring, 0, c.packets);
        EXPECT_EQ(ring.first_seq(), c.first);
        EXPECT_EQ(ring.packets(), c.packets + 1 - c.first);
        EXPECT_LE(ring.bytes(), c.max_bytes);
    }
}

TEST(NetcamPackets, MovieStartsAtTheKeyFrameBeforeItsFirstPicture) {
    netcam_packet_ring ring(10000000, 1 << 20);
    // 3 and 4 come before any key frame; packet n is the (n - 2)th pushed.
    push_packets(ring, 3, 30);
    struct {
        int64_t t;
        uint64_t seq;
    } cases[] = {
        {1700000, 13},  // picture 17: key frame 15
        {1500000, 13},  // a key frame itself
        {1499999, 8},   // just before it: the one before
        {300000, 3},    // before every key frame kept: the first one after
        {99999999, 23}, // after the last packet: the last key frame
    };
    for (const auto &c : cases)
        EXPECT_EQ(ring.start_seq(c.t), c.seq) << c.t;

    netcam_packet_ring empty(1000000, 1 << 20);
    EXPECT_EQ(empty.start_seq(0), 0u);
}

TEST(NetcamPackets, TakeFollowsAMovieAndSkipsWhatWasDropped) {
    netcam_packet_ring ring(1000000, 1 << 20);
    netcam_packet_batch batch;
    push_packets(ring, 0, 20);
    uint64_t cursor = ring.start_seq(1700000);
    size_t skipped = 0;
    // Up to picture 18's arrival.
    EXPECT_EQ(ring.take(&cursor, 1800000, &batch, &skipped), 4u);
    EXPECT_EQ(firsts(batch), "15 16 17 18 ");
    EXPECT_EQ(skipped, 0u);
    batch.clear();
    // Nothing newer yet.
    EXPECT_EQ(ring.take(&cursor, 1900000, &batch, &skipped), 1u);
    EXPECT_EQ(ring.take(&cursor, 5000000, &batch, &skipped), 0u);
    batch.clear();

    // The movie falls behind by more than the ring keeps: it goes on at the
    // first key frame still kept, saying how many packets it lost.
    push_packets(ring, 20, 60);
    ASSERT_GT(ring.first_seq(), cursor);
    EXPECT_EQ(ring.take(&cursor, 4700000, &batch, &skipped), 3u);
    EXPECT_EQ(firsts(batch), "45 46 47 ");
    EXPECT_EQ(skipped, 25u);

    // References stay valid after the ring lets go of its own.
    ring.clear();
    EXPECT_EQ(batch.pkts[0]->data[0], 45);
    EXPECT_EQ(batch.pkts[0]->size, 1000);
}

} // namespace
