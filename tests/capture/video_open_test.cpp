// Capture front-end: a device that hangs while it is opened, started or
// closed holds up only the cameras naming it. Cameras naming a device that
// another camera is still opening wait for it and then share it, or try it
// themselves when that opening fails; the wait ends when the camera thread
// is cancelled, and after a limit.
//
// Two simulated drivers sit behind the device calls: the V4L2 one (its
// device is the one that hangs, in a start or close request, through the
// real V4L2 source) and the plain one for the other devices, and in front of
// both an open() that can be made to hang once.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <linux/futex.h>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "base/runtime.hpp"
#include "camera/context.hpp"
#include "capture/dev_ops.hpp"
#include "capture/v4l2.hpp"
#include "capture/video.hpp"
#include "conf/config.hpp"
#include "support/capture_camera.hpp"
#include "support/sim_device.hpp"
#include "support/sim_v4l2.hpp"

namespace {

using namespace std::chrono_literals;

const char kHang[] = "/dev/video_hang"; // the V4L2 driver's device
const char kDev0[] = "/dev/video0";
const char kDev1[] = "/dev/video1";

template <typename F> bool wait_for(F cond, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

// --- open() in front of the two drivers

enum class hang_kind {
    // As a driver in uninterruptible sleep: a bare futex wait, which neither
    // cancellation nor a signal ends.
    uninterruptible,
    // At a cancellation point, as an interruptible sleep in the driver.
    cancellable,
};

struct router {
    std::mutex m;
    const dev_ops *plain = nullptr;
    const dev_ops *v4l2 = nullptr;
    std::map<int, const dev_ops *> owner; // descriptor -> driver
    std::map<std::string, int> attempts;  // open() calls per path
    std::string hang_path;                // the next open() of it hangs
    hang_kind kind = hang_kind::uninterruptible;
    bool fail_after = false; // the hung open() then fails
    std::atomic<int> hung{0};
    std::atomic<int> gate{1}; // 0 while a hung open() must stay hung
} rt;

const dev_ops *ops_of(int fd) {
    std::lock_guard<std::mutex> g(rt.m);
    auto it = rt.owner.find(fd);
    return it == rt.owner.end() ? rt.plain : it->second;
}

int r_open(const char *path, int flags) {
    bool hang = false;
    bool fail = false;
    hang_kind kind = hang_kind::uninterruptible;
    {
        std::lock_guard<std::mutex> g(rt.m);
        rt.attempts[path]++;
        if (rt.hang_path == path) {
            rt.hang_path.clear();
            hang = true;
            kind = rt.kind;
            fail = rt.fail_after;
        }
    }
    if (hang) {
        rt.hung++;
        if (kind == hang_kind::uninterruptible) {
            while (rt.gate.load() == 0)
                syscall(SYS_futex, reinterpret_cast<int *>(&rt.gate), FUTEX_WAIT_PRIVATE, 0,
                        nullptr, nullptr, 0);
        } else {
            // pthread_testcancel rather than a blocking call: ThreadSanitizer
            // loses track of a thread cancelled inside a call it intercepts.
            while (rt.gate.load() == 0) {
                pthread_testcancel();
                timespec slice{0, 5000000};
                syscall(SYS_futex, reinterpret_cast<int *>(&rt.gate), FUTEX_WAIT_PRIVATE, 0, &slice,
                        nullptr, 0);
            }
        }
        if (fail) {
            errno = ENXIO;
            return -1;
        }
    }
    const dev_ops *ops = std::string(path) == kHang ? rt.v4l2 : rt.plain;
    int fd = ops->open(path, flags);
    if (fd >= 0) {
        std::lock_guard<std::mutex> g(rt.m);
        rt.owner[fd] = ops;
    }
    return fd;
}

int r_close(int fd) {
    const dev_ops *ops = ops_of(fd);
    int ret = ops->close(fd);
    std::lock_guard<std::mutex> g(rt.m);
    rt.owner.erase(fd);
    return ret;
}

int r_ioctl(int fd, unsigned long request, void *arg) {
    return ops_of(fd)->ioctl(fd, request, arg);
}

void *r_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return ops_of(fd)->mmap(addr, length, prot, flags, fd, offset);
}

int r_munmap(void *addr, size_t length) {
    // Only the V4L2 driver maps buffers.
    return rt.v4l2->munmap(addr, length);
}

int r_select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, timeval *timeout) {
    int fd = -1;
    for (int i = 0; i < nfds; i++)
        if (readfds && FD_ISSET(i, readfds)) fd = i;
    return ops_of(fd)->select(nfds, readfds, writefds, exceptfds, timeout);
}

ssize_t r_read(int fd, void *buf, size_t count) {
    return ops_of(fd)->read(fd, buf, count);
}

const dev_ops router_ops = {r_open, r_ioctl, r_mmap, r_munmap, r_select, r_read, r_close};

// The next open() of path hangs until release_open().
void hang_next_open(const std::string &path, hang_kind kind, bool fail_after = false) {
    std::lock_guard<std::mutex> g(rt.m);
    rt.gate.store(0);
    rt.hang_path = path;
    rt.kind = kind;
    rt.fail_after = fail_after;
}

void release_open() {
    rt.gate.store(1);
    syscall(SYS_futex, reinterpret_cast<int *>(&rt.gate), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
}

int attempts(const std::string &path) {
    std::lock_guard<std::mutex> g(rt.m);
    return rt.attempts[path];
}

// --- cameras

// A camera thread as the front-end sees it: it runs steps on its camera, and
// may be cancelled as the watchdog does; its cancellation hooks run when it
// ends, as in the daemon. A thread that never ends is left behind (detached)
// rather than hanging the test program.
class camera_thread {
  public:
    camera_thread(context *cnt, std::function<void(context *)> steps)
        : cnt_(cnt), steps_(std::move(steps)) {
        pthread_create(&tid_, nullptr, body, this);
    }
    // Starts the camera, as the camera thread's initialisation does.
    explicit camera_thread(context *cnt)
        : camera_thread(cnt, [](context *c) { c->cap.video_dev = vid_start(c->cap, c->conf); }) {}
    ~camera_thread() {
        if (done_.load())
            pthread_join(tid_, nullptr);
        else
            pthread_detach(tid_);
    }
    bool ended(std::chrono::milliseconds limit = 5s) {
        return wait_for([this] { return done_.load(); }, limit);
    }
    bool still_running() {
        std::this_thread::sleep_for(100ms);
        return !done_.load();
    }
    void cancel() { pthread_cancel(tid_); }
    context *cnt() const { return cnt_; }

  private:
    // A cancellation unwinds the frames below the thread's body without
    // AddressSanitizer seeing it: their red zones stay poisoned, and the
    // sanitizer's own calls at the end of the thread (and before any
    // no-return call) trip over them. So the body and its clean-up are not
    // instrumented, and the clean-up clears the stack below itself.
    __attribute__((no_sanitize_address)) static void gone(void *arg) {
        auto *t = static_cast<camera_thread *>(arg);
#if defined(__SANITIZE_ADDRESS__)
        char *below = static_cast<char *>(__builtin_frame_address(0));
        if (t->stack_lo_ && below > t->stack_lo_)
            __asan_unpoison_memory_region(t->stack_lo_, static_cast<size_t>(below - t->stack_lo_));
#endif
        tavrik_cancel_run_all();
        t->done_.store(true);
    }
    __attribute__((no_sanitize_address)) static void *body(void *arg) {
        auto *t = static_cast<camera_thread *>(arg);
#if defined(__SANITIZE_ADDRESS__)
        pthread_attr_t attr;
        size_t size = 0;
        void *lo = nullptr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstack(&attr, &lo, &size);
            pthread_attr_destroy(&attr);
        }
        t->stack_lo_ = static_cast<char *>(lo);
#endif
        pthread_cleanup_push(gone, t);
        t->steps_(t->cnt_);
        pthread_cleanup_pop(1);
        return nullptr;
    }
    char *stack_lo_ = nullptr;
    context *cnt_;
    std::function<void(context *)> steps_;
    pthread_t tid_;
    std::atomic<bool> done_{false};
};

int count_records() {
    pthread_mutex_lock(&vid_mutex);
    int n = 0;
    for (video_dev *d = viddevs; d; d = d->next)
        n++;
    pthread_mutex_unlock(&vid_mutex);
    return n;
}

video_dev *record_of(int fd) {
    for (video_dev *d = viddevs; d; d = d->next)
        if (d->fd == fd) return d;
    return nullptr;
}

// What a camera on a device nobody holds up does: start, one frame, close.
struct plain_camera_run {
    std::atomic<int> fd{-2};
    std::atomic<int> captured{-2};
    std::atomic<bool> closed{false};
    void operator()(context *cnt) {
        cnt->cap.video_dev = vid_start(cnt->cap, cnt->conf);
        fd = cnt->cap.video_dev;
        if (fd < 0) return;
        std::vector<unsigned char> buf(
            static_cast<size_t>(cnt->cap.width * cnt->cap.height * 3 / 2));
        frame f;
        f.data = buf.data();
        f.width = cnt->cap.width;
        f.height = cnt->cap.height;
        f.palette = cnt->cap.type;
        captured = vid_next(cnt->cap, cnt->conf, f);
        vid_close(cnt->cap);
        closed = true;
    }
};

class VidOpening : public ::testing::Test {
  protected:
    void SetUp() override {
        vid_init();
        saved_wait_ms = vid_open_wait_ms;
        {
            std::lock_guard<std::mutex> g(rt.m);
            rt.owner.clear();
            rt.attempts.clear();
            rt.hang_path.clear();
        }
        rt.hung.store(0);
        rt.gate.store(1);
        sim::install_device({kDev0, kDev1});
        rt.plain = vid_ops;
        sim::install_v4l2(kHang, sim::v4l2_device{});
        rt.v4l2 = vid_ops;
        vid_ops = &router_ops;
        // The hanging device goes through the real V4L2 source; the plain
        // driver's devices, which answer no V4L2 request, fall back to the
        // simulated source.
        sim::reset_source();
        vid_set_source(VID_SOURCE_V4L2, &v4l2_source);
        vid_set_source(VID_SOURCE_V4L1, sim::source());
    }
    void TearDown() override {
        // Whatever a failed test left hanging goes on, and ends.
        release_open();
        sim::v4l2_unblock();
        for (auto &t : threads) {
            if (!t->ended()) {
                // Still stuck: its camera and the devices are left as they
                // are, so that it cannot use them after release.
                ADD_FAILURE() << "camera thread " << t->cnt()->threadnr << " never ended";
                for (auto &c : cams)
                    c.release();
                return;
            }
        }
        threads.clear();
        for (auto &c : cams)
            if (c->cap.video_dev >= 0) vid_close(c->cap);
        EXPECT_EQ(viddevs, nullptr) << "a test left a device open";
        vid_set_source(VID_SOURCE_V4L2, nullptr);
        vid_set_source(VID_SOURCE_V4L1, nullptr);
        sim::uninstall_v4l2();
        sim::uninstall_device();
        vid_open_wait_ms = saved_wait_ms;
        vid_cleanup();
    }

    context *cam(int threadnr, const char *device, int width = 64, int height = 48) {
        cams.push_back(capture_camera(threadnr, device, width, height));
        return cams.back().get();
    }
    camera_thread &run(context *cnt) {
        threads.push_back(std::make_unique<camera_thread>(cnt));
        return *threads.back();
    }
    camera_thread &run(context *cnt, std::function<void(context *)> steps) {
        threads.push_back(std::make_unique<camera_thread>(cnt, std::move(steps)));
        return *threads.back();
    }

    int saved_wait_ms = 0;
    // Declared before the threads, which may use them until they are gone.
    std::vector<ctx_ptr> cams;
    std::vector<std::unique_ptr<camera_thread>> threads;
};

struct hang_case {
    const char *what;
    // Makes the next such call on the hanging device hang.
    void (*arm)();
    bool hangs_in_close; // else in the start
};

const hang_case kHangCases[] = {
    {"open", [] { hang_next_open(kHang, hang_kind::uninterruptible); }, false},
    {"set format", [] { sim::v4l2_block_next(VIDIOC_S_FMT); }, false},
    {"stream on", [] { sim::v4l2_block_next(VIDIOC_STREAMON); }, false},
    {"stream off", [] { sim::v4l2_block_next(VIDIOC_STREAMOFF); }, true},
};

class VidHangingDevice : public VidOpening, public ::testing::WithParamInterface<hang_case> {};

TEST_P(VidHangingDevice, HoldsUpOnlyItsOwnCameras) {
    const hang_case &c = GetParam();
    context *stuck = cam(1, kHang);
    if (c.hangs_in_close) {
        stuck->cap.video_dev = vid_start(stuck->cap, stuck->conf);
        ASSERT_GE(stuck->cap.video_dev, 0);
        c.arm();
        run(stuck, [](context *cnt) { vid_close(cnt->cap); });
    } else {
        c.arm();
        run(stuck);
    }
    ASSERT_TRUE(wait_for([] { return rt.hung.load() + sim::v4l2_blocked_calls() == 1; }));

    // Cameras on other devices start, capture and close meanwhile, one alone
    // on its device, two sharing one.
    context *other = cam(2, kDev0);
    context *first = cam(3, kDev1);
    context *second = cam(4, kDev1);
    plain_camera_run other_run, second_run;
    camera_thread &t2 = run(other, std::ref(other_run));
    ASSERT_TRUE(t2.ended()) << "a camera on another device waited for the hanging one (" << c.what
                            << ")";
    EXPECT_GE(other_run.fd.load(), 0);
    EXPECT_EQ(other_run.captured.load(), 0);
    EXPECT_TRUE(other_run.closed.load());
    camera_thread &t3 = run(first);
    ASSERT_TRUE(t3.ended());
    camera_thread &t4 = run(second, std::ref(second_run));
    ASSERT_TRUE(t4.ended());
    EXPECT_EQ(second_run.fd.load(), first->cap.video_dev);
    EXPECT_EQ(second_run.captured.load(), 0);
    EXPECT_EQ(sim::opens(kDev1), 1);
    vid_close(first->cap);
    EXPECT_EQ(sim::open_descriptors(), 0);

    // The hanging call returns at last, and its camera carries on.
    release_open();
    sim::v4l2_unblock();
    ASSERT_TRUE(threads[0]->ended());
    if (c.hangs_in_close) {
        EXPECT_EQ(stuck->cap.video_dev, -1);
        EXPECT_EQ(sim::v4l2_open_descriptors(), 0);
    } else {
        EXPECT_GE(stuck->cap.video_dev, 0);
        EXPECT_TRUE(sim::v4l2_streaming());
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, VidHangingDevice, ::testing::ValuesIn(kHangCases),
                         [](const auto &info) {
                             std::string name = info.param.what;
                             for (char &ch : name)
                                 if (ch == ' ') ch = '_';
                             return name;
                         });

TEST_F(VidOpening, CamerasStartingTogetherOnOneDeviceShareIt) {
    hang_next_open(kDev0, hang_kind::uninterruptible);
    context *opener = cam(1, kDev0, 64, 48);
    camera_thread &t1 = run(opener);
    ASSERT_TRUE(wait_for([] { return rt.hung.load() == 1; }));

    // The second camera waits for the first instead of opening the device
    // again; it asks for another size.
    context *sharer = cam(2, kDev0, 32, 24);
    testing::internal::CaptureStderr();
    camera_thread &t2 = run(sharer);
    EXPECT_TRUE(t2.still_running());
    EXPECT_EQ(attempts(kDev0), 1);

    // A camera on another device does not wait.
    context *other = cam(3, kDev1);
    camera_thread &t3 = run(other);
    EXPECT_TRUE(t3.ended());
    EXPECT_GE(other->cap.video_dev, 0);

    release_open();
    ASSERT_TRUE(t1.ended());
    ASSERT_TRUE(t2.ended());
    std::string said = testing::internal::GetCapturedStderr();
    ASSERT_GE(opener->cap.video_dev, 0);
    EXPECT_EQ(sharer->cap.video_dev, opener->cap.video_dev);
    EXPECT_EQ(attempts(kDev0), 1);
    EXPECT_EQ(sim::opens(kDev0), 1);
    ASSERT_NE(record_of(opener->cap.video_dev), nullptr);
    EXPECT_EQ(record_of(opener->cap.video_dev)->usage_count, 2);
    // The first opener decided the size.
    EXPECT_EQ(sharer->cap.width, 64);
    EXPECT_EQ(sharer->cap.height, 48);
    EXPECT_NE(said.find("Video device /dev/video0 is shared and delivers 64x48; this camera uses "
                        "that size instead of its configured 32x24"),
              std::string::npos)
        << said;
}

struct opener_failure {
    const char *what;
    hang_kind kind = hang_kind::uninterruptible;
    bool open_fails; // else the opener's thread is cancelled in its open()
};

class VidOpenerFails : public VidOpening, public ::testing::WithParamInterface<opener_failure> {};

TEST_P(VidOpenerFails, WaitingCameraTriesTheDeviceItself) {
    const opener_failure &c = GetParam();
    hang_next_open(kDev0, c.kind, c.open_fails);
    context *opener = cam(1, kDev0);
    camera_thread &t1 = run(opener);
    ASSERT_TRUE(wait_for([] { return rt.hung.load() == 1; }));
    context *waiter = cam(2, kDev0);
    camera_thread &t2 = run(waiter);
    EXPECT_TRUE(t2.still_running());

    if (c.open_fails)
        release_open();
    else
        t1.cancel();
    ASSERT_TRUE(t1.ended());
    EXPECT_EQ(opener->cap.video_dev, -1);
    ASSERT_TRUE(t2.ended()) << c.what;
    ASSERT_GE(waiter->cap.video_dev, 0);
    EXPECT_EQ(attempts(kDev0), 2);
    EXPECT_EQ(count_records(), 1);
    ASSERT_NE(record_of(waiter->cap.video_dev), nullptr);
    EXPECT_EQ(record_of(waiter->cap.video_dev)->usage_count, 1);
    vid_close(waiter->cap);
    EXPECT_EQ(sim::open_descriptors(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, VidOpenerFails,
    ::testing::Values(opener_failure{"open fails", hang_kind::uninterruptible, true},
                      opener_failure{"opener cancelled in open", hang_kind::cancellable, false}),
    [](const auto &info) { return info.param.open_fails ? "OpenFails" : "OpenerCancelled"; });

TEST_F(VidOpening, WaitingCameraEndsWhenCancelled) {
    hang_next_open(kDev0, hang_kind::uninterruptible);
    context *opener = cam(1, kDev0);
    camera_thread &t1 = run(opener);
    ASSERT_TRUE(wait_for([] { return rt.hung.load() == 1; }));
    context *waiter = cam(2, kDev0);
    camera_thread &t2 = run(waiter);
    EXPECT_TRUE(t2.still_running());

    t2.cancel();
    EXPECT_TRUE(t2.ended()) << "a waiting camera thread did not end when cancelled";
    EXPECT_EQ(waiter->cap.video_dev, -1);
    // It left nothing locked: another camera starts.
    context *other = cam(3, kDev1);
    EXPECT_TRUE(run(other).ended());
    EXPECT_GE(other->cap.video_dev, 0);

    release_open();
    ASSERT_TRUE(t1.ended());
    ASSERT_GE(opener->cap.video_dev, 0);
    EXPECT_EQ(record_of(opener->cap.video_dev)->usage_count, 1);
}

TEST_F(VidOpening, WaitEndsAtTheLimitAndTheCameraSharesOnItsRetry) {
    vid_open_wait_ms = 300;
    hang_next_open(kDev0, hang_kind::uninterruptible);
    context *opener = cam(1, kDev0);
    camera_thread &t1 = run(opener);
    ASSERT_TRUE(wait_for([] { return rt.hung.load() == 1; }));

    context *waiter = cam(2, kDev0);
    testing::internal::CaptureStderr();
    camera_thread &t2 = run(waiter);
    EXPECT_TRUE(t2.ended()) << "the wait for another camera's opening had no end";
    EXPECT_EQ(waiter->cap.video_dev, -1);
    // The camera loop's retry while the opening still hangs fails the same way.
    EXPECT_EQ(vid_start(waiter->cap, waiter->conf), -1);
    std::string said = testing::internal::GetCapturedStderr();
    const std::string line =
        "Video device /dev/video0 is still being opened by another camera; trying again later";
    size_t at = said.find(line);
    ASSERT_NE(at, std::string::npos) << said;
    EXPECT_NE(said.find(line, at + 1), std::string::npos) << said;
    EXPECT_EQ(attempts(kDev0), 1);

    release_open();
    ASSERT_TRUE(t1.ended());
    ASSERT_GE(opener->cap.video_dev, 0);
    waiter->cap.video_dev = vid_start(waiter->cap, waiter->conf);
    EXPECT_EQ(waiter->cap.video_dev, opener->cap.video_dev);
    EXPECT_EQ(sim::opens(kDev0), 1);
    vid_close(waiter->cap);
}

} // namespace
