// Every packed difference kernel must give the scalar rule's result, byte
// for byte, for every noise level and mask.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "alg/alg_kernels.hpp"

namespace {

enum mask_kind { MASK_NONE, MASK_ZERO, MASK_HALF, MASK_FULL, MASK_RANDOM };
enum smart_kind { SMART_OFF, SMART_EVENT, SMART_LEARNING };

struct frames {
    std::vector<unsigned char> ref, cur, mask, smf;
    std::vector<int> smb;
};

frames make_frames(int n, mask_kind mk, unsigned seed) {
    std::mt19937 rng(seed);
    frames f;
    f.ref.resize(n);
    f.cur.resize(n);
    f.mask.resize(n);
    f.smf.resize(n);
    f.smb.resize(n);
    for (int i = 0; i < n; i++) {
        f.ref[i] = static_cast<unsigned char>(rng());
        f.cur[i] = static_cast<unsigned char>(rng());
        // Extremes and equal pixels appear often enough to matter.
        switch (rng() % 8) {
        case 0:
            f.ref[i] = 255, f.cur[i] = 0;
            break;
        case 1:
            f.cur[i] = f.ref[i];
            break;
        case 2:
            f.cur[i] = 0;
            break;
        default:
            break;
        }
        const unsigned char masks[] = {0, 0, 128, 255, static_cast<unsigned char>(rng())};
        f.mask[i] = masks[mk];
        f.smf[i] = rng() % 3 ? 255 : 0;
        f.smb[i] = static_cast<int>(rng() % 100);
    }
    return f;
}

struct kernel_case {
    const char *name;
    alg_diff_kernel kernel;
};

std::vector<kernel_case> fast_kernels() {
    std::vector<kernel_case> k = {{"sse2", alg_diff_kernel_sse2}};
    if (alg_cpu_has_avx2()) k.push_back({"avx2", alg_diff_kernel_avx2});
    return k;
}

void expect_same(const frames &f, int n, mask_kind mk, smart_kind sk, int noise,
                 unsigned char *mem) {
    const unsigned char *mask = mk == MASK_NONE ? nullptr : f.mask.data();
    const unsigned char *smf = sk == SMART_OFF ? nullptr : f.smf.data();

    // The chroma to clear alongside: half the pixels (a YUV 4:2:0 frame),
    // or for odd noise levels a shorter stretch that the loops cannot cover.
    const int grey_len = noise % 2 ? n / 4 : n / 2;

    std::vector<int> smb_want = f.smb;
    std::vector<unsigned char> out_want(n + 1, 0xAA);
    std::vector<unsigned char> grey_want(grey_len + 1, 0x11);
    const int want = alg_diff_kernel_scalar(f.ref.data(), f.cur.data(), mask, smf,
                                            sk == SMART_LEARNING ? smb_want.data() : nullptr,
                                            out_want.data(), n, noise, grey_want.data(), grey_len);
    for (int i = 0; i < grey_len; i++)
        ASSERT_EQ(128, grey_want[i]);
    for (const kernel_case &k : fast_kernels()) {
        std::vector<int> smb_got = f.smb;
        // The output starts offset within the block so that stores are
        // unaligned too; one guard byte behind it must survive.
        unsigned char *out_got = mem + 3;
        memset(out_got, 0xAA, n + 1);
        std::vector<unsigned char> grey_got(grey_len + 1, 0x11);
        const int got = k.kernel(f.ref.data(), f.cur.data(), mask, smf,
                                 sk == SMART_LEARNING ? smb_got.data() : nullptr, out_got, n, noise,
                                 grey_got.data(), grey_len);
        ASSERT_EQ(got, want) << k.name << " n=" << n << " noise=" << noise << " mask=" << mk
                             << " smart=" << sk;
        ASSERT_EQ(0, memcmp(out_got, out_want.data(), n + 1))
            << k.name << " n=" << n << " noise=" << noise << " mask=" << mk << " smart=" << sk;
        ASSERT_EQ(smb_got, smb_want) << k.name << " n=" << n << " noise=" << noise;
        ASSERT_EQ(grey_got, grey_want) << k.name << " n=" << n << " grey " << grey_len;
    }
}

TEST(AlgDiffKernels, EveryNoiseLevelMaskAndSmartMask) {
    // 1003 pixels: not a multiple of any vector width.
    const int n = 1003;
    std::vector<unsigned char> mem(n + 64);
    for (int mk = MASK_NONE; mk <= MASK_RANDOM; mk++) {
        const frames f = make_frames(n, static_cast<mask_kind>(mk), 17u + mk);
        for (int sk = SMART_OFF; sk <= SMART_LEARNING; sk++)
            for (int noise = -2; noise <= 300; noise++)
                expect_same(f, n, static_cast<mask_kind>(mk), static_cast<smart_kind>(sk), noise,
                            mem.data());
    }
}

TEST(AlgDiffKernels, SizesAroundTheVectorWidths) {
    const int sizes[] = {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 255 * 32 + 5};
    const int noises[] = {-1, 0, 1, 31, 127, 254, 255, 1000};
    for (int n : sizes) {
        std::vector<unsigned char> mem(n + 64);
        for (int mk = MASK_NONE; mk <= MASK_RANDOM; mk++) {
            const frames f = make_frames(n, static_cast<mask_kind>(mk), 99u + n);
            for (int sk = SMART_OFF; sk <= SMART_LEARNING; sk++)
                for (int noise : noises)
                    expect_same(f, n, static_cast<mask_kind>(mk), static_cast<smart_kind>(sk),
                                noise, mem.data());
        }
    }
}

TEST(AlgDiffKernels, CountDoesNotWrapOnLargeFramesOfChange) {
    // Every pixel changed over more than 255 vector steps of every width:
    // the per-lane counters must be flushed, not wrap.
    const int n = 1920 * 1080;
    std::vector<unsigned char> ref(n, 0), cur(n, 200), out(n);
    for (const kernel_case &k : fast_kernels())
        EXPECT_EQ(n, k.kernel(ref.data(), cur.data(), nullptr, nullptr, nullptr, out.data(), n, 10,
                              nullptr, 0))
            << k.name;
}

TEST(AlgDiffKernels, ScalarRule) {
    struct row {
        unsigned char ref, cur, mask;
        bool with_mask;
        int noise;
        bool counts;
    } rows[] = {
        {255, 0, 0, false, 254, true}, // full swing is a difference of 255
        {255, 0, 0, false, 255, false},
        {100, 0, 128, true, 49, true}, // 100 * 128 / 255 = 50
        {100, 0, 128, true, 50, false},
        {100, 0, 0, true, 0, false},   // mask 0 removes the difference
        {100, 0, 255, true, 99, true}, // mask 255 leaves it as it is
        {100, 0, 255, true, 100, false},
        {7, 7, 0, false, 0, false}, // noise 0: any non-zero difference
        {7, 8, 0, false, 0, true},
    };
    for (const row &r : rows) {
        unsigned char out = 0xAA;
        const int got = alg_diff_kernel_scalar(&r.ref, &r.cur, r.with_mask ? &r.mask : nullptr,
                                               nullptr, nullptr, &out, 1, r.noise, nullptr, 0);
        EXPECT_EQ(got, r.counts ? 1 : 0)
            << int(r.ref) << "->" << int(r.cur) << " noise " << r.noise;
        EXPECT_EQ(out, r.counts ? r.cur : 0);
    }
}

} // namespace
