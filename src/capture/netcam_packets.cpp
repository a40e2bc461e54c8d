#include "capture/netcam_packets.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdlib>

#include "base/log.hpp"

namespace {

// Emptied packets kept for reuse; more than a group of pictures' worth is
// never needed at once.
constexpr size_t SPARE_MAX = 64;

AVPacket *packet_alloc() {
    AVPacket *p = av_packet_alloc();
    if (!p) {
        tavrik_log(LOG_EMERG, 1, "Could not allocate a packet");
        exit(1);
    }
    return p;
}

} // namespace

netcam_packet_batch::~netcam_packet_batch() {
    for (AVPacket *p : pkts)
        av_packet_free(&p);
}

void netcam_packet_batch::add(const AVPacket *pkt, int64_t arrival) {
    if (count == pkts.size()) {
        pkts.push_back(packet_alloc());
        arrival_us.push_back(0);
    }
    if (av_packet_ref(pkts[count], pkt) < 0) {
        tavrik_log(LOG_EMERG, 1, "Could not reference a packet");
        exit(1);
    }
    arrival_us[count] = arrival;
    count++;
}

void netcam_packet_batch::clear() {
    for (size_t i = 0; i < count; i++)
        av_packet_unref(pkts[i]);
    count = 0;
}

netcam_packet_ring::~netcam_packet_ring() {
    clear();
    for (AVPacket *p : spare)
        av_packet_free(&p);
}

void netcam_packet_ring::drop_front() {
    netcam_packet &e = ring.front();
    bytes_ -= static_cast<size_t>(e.pkt->size);
    av_packet_unref(e.pkt);
    if (spare.size() < SPARE_MAX)
        spare.push_back(e.pkt);
    else
        av_packet_free(&e.pkt);
    ring.pop_front();
}

void netcam_packet_ring::clear() {
    while (!ring.empty())
        drop_front();
}

size_t netcam_packet_ring::next_key(size_t i) const {
    for (size_t j = i + 1; j < ring.size(); j++)
        if (ring[j].key) return j;
    return ring.size();
}

void netcam_packet_ring::trim(int64_t now_us) {
    int64_t window = now_us - keep_us;
    // Packets before the first key frame can start no movie; once older than
    // the window no open movie needs them either.
    while (!ring.empty() && !ring.front().key && ring.front().arrival_us < window)
        drop_front();
    // A whole group goes when the next key frame still starts at or before
    // the window, so a movie starting anywhere in it still has its key frame.
    for (;;) {
        size_t k = next_key(0);
        if (k >= ring.size() || ring[k].arrival_us > window) break;
        for (size_t i = 0; i < k; i++)
            drop_front();
    }
    // The byte bound wins over the window: oldest groups first; a single
    // group that alone is too large loses its oldest packets.
    while (bytes_ > max_bytes && ring.size() > 1) {
        size_t k = next_key(0);
        if (k < ring.size()) {
            for (size_t i = 0; i < k; i++)
                drop_front();
        } else {
            drop_front();
        }
    }
}

void netcam_packet_ring::push(AVPacket *pkt, int64_t arrival_us) {
    AVPacket *p;
    if (!spare.empty()) {
        p = spare.back();
        spare.pop_back();
    } else {
        p = packet_alloc();
    }
    av_packet_move_ref(p, pkt);
    ring.push_back({p, arrival_us, next_seq++, (p->flags & AV_PKT_FLAG_KEY) != 0});
    bytes_ += static_cast<size_t>(p->size);
    trim(arrival_us);
}

uint64_t netcam_packet_ring::start_seq(int64_t t) const {
    uint64_t before = 0;
    for (const netcam_packet &e : ring) {
        if (!e.key) continue;
        if (e.arrival_us <= t)
            before = e.seq;
        else
            return before ? before : e.seq;
    }
    return before;
}

size_t netcam_packet_ring::take(uint64_t *from, int64_t until_us, netcam_packet_batch *batch,
                                size_t *skipped) {
    *skipped = 0;
    if (ring.empty()) return 0;
    size_t i;
    uint64_t first = ring.front().seq;
    if (*from < first) {
        // The ring moved on without us: a movie can only go on from a key
        // frame.
        // Until one is kept, nothing moves.
        i = ring.front().key ? 0 : next_key(0);
        if (i >= ring.size()) return 0;
        *skipped = static_cast<size_t>(ring[i].seq - *from);
        *from = ring[i].seq;
    } else {
        if (*from >= next_seq) return 0;
        i = static_cast<size_t>(*from - first);
    }
    size_t added = 0;
    for (; i < ring.size() && ring[i].arrival_us <= until_us; i++) {
        batch->add(ring[i].pkt, ring[i].arrival_us);
        added++;
        *from = ring[i].seq + 1;
    }
    return added;
}
