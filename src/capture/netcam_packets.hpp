#pragma once
// The camera's own compressed packets, kept for a while so that a movie can
// start a little in the past and be written without decoding and encoding
// again (stream copy).
//
// The ring holds at least keep_us of packets back from the newest one, and
// from there back to the key frame before (a movie can only start at a key
// frame), but never more than max_bytes: then whole groups of pictures go
// from the front. Not locked; its owner serialises the calls.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

struct AVPacket;

struct netcam_packet {
    AVPacket *pkt;      // owned reference
    int64_t arrival_us; // wall clock when it was read from the camera
    uint64_t seq;       // 1, 2, 3 ... in the order read
    bool key;
};

// Packets handed to a writer: new references in reused AVPackets.
struct netcam_packet_batch {
    std::vector<AVPacket *> pkts;
    std::vector<int64_t> arrival_us;
    size_t count = 0;

    netcam_packet_batch() = default;
    netcam_packet_batch(const netcam_packet_batch &) = delete;
    netcam_packet_batch &operator=(const netcam_packet_batch &) = delete;
    ~netcam_packet_batch();
    // Appends a new reference to pkt.
    void add(const AVPacket *pkt, int64_t arrival);
    // Drops the references (the AVPackets stay for reuse).
    void clear();
};

struct netcam_packet_ring {
    int64_t keep_us;
    size_t max_bytes;

    netcam_packet_ring(int64_t keep, size_t max) : keep_us(keep), max_bytes(max) {}
    netcam_packet_ring(const netcam_packet_ring &) = delete;
    netcam_packet_ring &operator=(const netcam_packet_ring &) = delete;
    ~netcam_packet_ring();

    // Takes over the reference in pkt (pkt is left empty), then trims.
    void push(AVPacket *pkt, int64_t arrival_us);
    // Drops every packet; sequence numbers go on.
    void clear();

    // Sequence number of the last key packet that arrived at or before t,
    // else of the first key packet after t; 0 when no key packet is kept.
    uint64_t start_seq(int64_t t) const;
    // Adds to batch the packets from sequence number *from on that arrived
    // at or before until_us, and sets *from past them. When packets from
    // *from on were dropped already, it first skips to the next kept key
    // packet (*skipped counts the packets lost). The count added.
    size_t take(uint64_t *from, int64_t until_us, netcam_packet_batch *batch, size_t *skipped);

    size_t packets() const { return ring.size(); }
    size_t bytes() const { return bytes_; }
    uint64_t first_seq() const { return ring.empty() ? next_seq : ring.front().seq; }

  private:
    std::deque<netcam_packet> ring;
    std::vector<AVPacket *> spare; // emptied packets for reuse
    size_t bytes_ = 0;
    uint64_t next_seq = 1;

    void drop_front();
    void trim(int64_t now_us);
    // Index of the first key packet after index i, or ring.size().
    size_t next_key(size_t i) const;
};
