// Erosion and dilation passes, despeckle sequences, labelling, blob fill
// and location.

#include <gtest/gtest.h>

#include <queue>
#include <random>
#include <string>

#include "alg/alg_fixture.hpp"
#include "alg/alg_kernels.hpp"

namespace {

// Straightforward neighbourhood operators on a copy of the image.
enum op { ERODE9, ERODE5, DILATE9, DILATE5 };

// Applies one erosion or dilation pass the plain way and returns how many pixels it left non-zero.
// Rows above and below the picture read as edge. Only columns 1 to w-2 are computed and counted,
// so a width of 1 or 2 counts nothing. Columns 0 and w-1 are then overwritten with edge and never
// counted, even when edge is 255.
int reference_pass(std::vector<unsigned char> &img, int w, int h, op kind, unsigned char edge) {
    // Every pixel reads its neighbours from this unchanged copy; reading img itself would let
    // pixels already written in this pass change the later ones.
    const std::vector<unsigned char> before = img;
    // Only y can leave the picture: x runs from 1 to w-2 and dx is at most 1, so x + dx stays
    // within 0..w-1.
    auto at = [&](int x, int y) -> int {
        if (y < 0 || y >= h) return edge;
        return before[y * w + x];
    };
    const bool square = kind == ERODE9 || kind == DILATE9;
    const bool erode = kind == ERODE9 || kind == ERODE5;
    int count = 0;
    for (int y = 0; y < h; y++) {
        for (int x = 1; x < w - 1; x++) {
            int lo = 255, hi = 0;
            for (int dy = -1; dy <= 1; dy++)
                for (int dx = -1; dx <= 1; dx++) {
                    // The five-point cross skips the four corners, where both dx and dy are
                    // non-zero.
                    if (!square && dx && dy) continue;
                    lo = std::min(lo, at(x + dx, y + dy));
                    hi = std::max(hi, at(x + dx, y + dy));
                }
            // Erosion keeps the pixel's own value when its whole neighbourhood, itself included,
            // is non-zero, and clears it otherwise. It does not take the minimum: a 200 pixel
            // surrounded by 10s stays 200. Dilation takes the brightest neighbour.
            const int v = erode ? (lo ? before[y * w + x] : 0) : hi;
            img[y * w + x] = static_cast<unsigned char>(v);
            count += v != 0;
        }
        img[y * w] = edge;
        img[y * w + w - 1] = edge;
    }
    return count;
}

// Every row loop (per pixel, SSE2, AVX2 where the CPU has it) on widths
// around their vector sizes.
class AlgMorphology : public ::testing::TestWithParam<alg_kernel_kind> {
  protected:
    // Each instance selects its row loop before the test. TearDown selects AVX2 again, so later
    // tests see the same selection whatever the parameter was.
    void SetUp() override { alg_morph_kernel_select(GetParam()); }
    void TearDown() override { alg_morph_kernel_select(ALG_KERNEL_AVX2); }
};

// Compares all four passes with reference_pass, both in the image and in the count. The sizes
// include widths 1 and 2 (no interior column) and widths just off multiples of 16 and 32.
TEST_P(AlgMorphology, PassesMatchNeighbourhoodRule) {
    std::mt19937 rng(5);
    const struct {
        int w, h;
    } sizes[] = {{1, 1},  {2, 3},  {3, 1},   {3, 3},   {17, 9},  {18, 4},
                 {33, 5}, {34, 3}, {64, 48}, {101, 7}, {130, 6}, {200, 5}};
    for (const auto &sz : sizes) {
        for (int density : {20, 60, 90}) {
            for (int k = ERODE9; k <= DILATE5; k++) {
                for (unsigned char edge : {0, 255}) {
                    const op kind = static_cast<op>(k);
                    // dilate9 and dilate5 take no edge argument, so they only run with edge 0.
                    if ((kind == DILATE9 || kind == DILATE5) && edge) continue;
                    // About density percent of the pixels are non-zero, with values from 1 to 255,
                    // so erosion's rule of keeping the pixel's own value gets checked.
                    std::vector<unsigned char> img(sz.w * sz.h);
                    for (auto &p : img)
                        p = static_cast<int>(rng() % 100) < density
                                ? static_cast<unsigned char>(1 + rng() % 255)
                                : 0;
                    std::vector<unsigned char> want = img;
                    // Three rows of scratch space plus one guard byte of 0xEE. The last check
                    // fails if a pass writes past the three rows.
                    std::vector<unsigned char> buffer(sz.w * 3 + 1, 0xEE);
                    const int want_count = reference_pass(want, sz.w, sz.h, kind, edge);
                    int got_count = 0;
                    switch (kind) {
                    case ERODE9:
                        got_count = erode9(img.data(), sz.w, sz.h, buffer.data(), edge);
                        break;
                    case ERODE5:
                        got_count = erode5(img.data(), sz.w, sz.h, buffer.data(), edge);
                        break;
                    case DILATE9:
                        got_count = dilate9(img.data(), sz.w, sz.h, buffer.data());
                        break;
                    case DILATE5:
                        got_count = dilate5(img.data(), sz.w, sz.h, buffer.data());
                        break;
                    }
                    EXPECT_EQ(want_count, got_count) << sz.w << "x" << sz.h << " op " << k;
                    EXPECT_EQ(want, img) << sz.w << "x" << sz.h << " op " << k;
                    EXPECT_EQ(0xEE, buffer[sz.w * 3]) << "scratch overrun";
                }
            }
        }
    }
}

// Runs every AlgMorphology test once for each of the three kernel kinds.
INSTANTIATE_TEST_SUITE_P(RowLoops, AlgMorphology,
                         ::testing::Values(ALG_KERNEL_SCALAR, ALG_KERNEL_SSE2, ALG_KERNEL_AVX2));

// A 40x30 camera. total_labels starts at 99, so a test can tell whether labelling ran.
struct despeckle_fixture : ::testing::Test {
    test_camera cam{40, 30};
    int total_labels = 99; // only labelling changes it
    void set(int x, int y, unsigned char v) { cam.out_at(x, y) = v; }
    // olddiffs is the changed-pixel count going in. alg_despeckle returns the count after the
    // passes it ran.
    int despeckle(const char *letters, int olddiffs) {
        cam.p.despeckle = letters;
        return alg_despeckle(cam.s, cam.p, olddiffs, &total_labels);
    }
    int nonzero() {
        int n = 0;
        for (int i = 0; i < cam.pixels(); i++)
            n += cam.s.out[i] != 0;
        return n;
    }
};

// "E" removes the lone pixel, and the sequence stops there. The count is 0, and total_labels is
// still 99, which shows that "l" never ran. labelsize_max is reset to 0 even though no labelling
// took place.
TEST_F(despeckle_fixture, SinglePixelIsRemovedAndStopsTheSequence) {
    set(20, 15, 200);
    cam.s.labelsize_max = 5;
    EXPECT_EQ(0, despeckle("EedDl", 1));
    EXPECT_EQ(0, cam.s.labelsize_max);
    EXPECT_EQ(99, total_labels); // labelling would have reset it
    EXPECT_EQ(0, nonzero());
}

// "D" spreads the pixel over its 3x3 square, giving 9. "d" spreads it over the cross, giving 5, so
// the diagonal (19,14) stays 0.
TEST_F(despeckle_fixture, DilationSpreadsTheGreyValue) {
    set(20, 15, 200);
    EXPECT_EQ(9, despeckle("D", 1));
    for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++)
            EXPECT_EQ(200, cam.out_at(20 + dx, 15 + dy));
    EXPECT_EQ(9, nonzero());

    // Clears the nine pixels the first dilation left, so that "d" starts again from a single
    // pixel.
    memset(cam.s.out, 0, cam.pixels());
    set(20, 15, 200);
    EXPECT_EQ(5, despeckle("d", 1));
    EXPECT_EQ(200, cam.out_at(19, 15));
    EXPECT_EQ(200, cam.out_at(20, 14));
    EXPECT_EQ(0, cam.out_at(19, 14));
}

// Each pass clears columns 0 and 39, whatever their neighbours. olddiffs of 60 matches the 2 x 30
// border pixels that were set.
TEST_F(despeckle_fixture, BorderColumnsAreAlwaysCleared) {
    for (const char *letters : {"D", "d", "E", "e"}) {
        memset(cam.s.out, 0, cam.pixels());
        for (int y = 0; y < 30; y++) {
            set(0, y, 90);
            set(39, y, 90);
        }
        despeckle(letters, 60);
        for (int y = 0; y < 30; y++) {
            EXPECT_EQ(0, cam.out_at(0, y)) << letters;
            EXPECT_EQ(0, cam.out_at(39, y)) << letters;
        }
    }
}

// The 5x5 block is 25 pixels, above the threshold of 10, so labelling marks it and returns 25. An
// "E" after it would have shrunk the block to 9, but the count of non-zero pixels is still 25.
TEST_F(despeckle_fixture, LabellingEndsTheSequence) {
    for (int y = 5; y < 10; y++)
        for (int x = 5; x < 10; x++)
            set(x, y, 1);
    cam.s.threshold = 10;
    EXPECT_EQ(25, despeckle("lE", 25));
    EXPECT_EQ(25, nonzero()); // "E" did not run
    EXPECT_EQ(25, cam.s.labelsize_max);
}

// An unknown letter changes neither the image nor the count, but labelsize_max is still reset.
TEST_F(despeckle_fixture, UnknownLettersReturnTheCountGiven) {
    set(20, 15, 200);
    cam.s.labelsize_max = 7;
    EXPECT_EQ(1234, despeckle("x", 1234));
    EXPECT_EQ(0, cam.s.labelsize_max);
    EXPECT_EQ(200, cam.out_at(20, 15));
}

// The blobs are 20x20 = 400 and 15x20 = 300 pixels, and olddiffs is their sum. Only the 400 blob
// is above 350, so the result and labelgroup_max are 400. Unchanged pixels get label 1, the first
// blob found gets 2 plus the 0x8000 mark, and the second gets 3 without the mark.
TEST(AlgLabeling, TwoBlobsAgainstTheThreshold) {
    test_camera cam(80, 40);
    for (int y = 5; y < 25; y++) {
        for (int x = 5; x < 25; x++)
            cam.out_at(x, y) = 255; // 400 pixels
        for (int x = 40; x < 55; x++)
            cam.out_at(x, y) = 255; // 300 pixels
    }
    cam.s.threshold = 350;
    cam.p.despeckle = "l";
    int total_labels = 0;
    EXPECT_EQ(400, alg_despeckle(cam.s, cam.p, 700, &total_labels));
    const alg_state &s = cam.s;
    EXPECT_EQ(1, s.labels_above);
    EXPECT_EQ(400, s.labelgroup_max);
    EXPECT_EQ(400, s.labelsize_max);
    EXPECT_EQ(2, s.largest_label);
    EXPECT_EQ(2, total_labels);
    EXPECT_EQ(2 + 0x8000, s.labels[10 * 80 + 10]);
    EXPECT_EQ(3, s.labels[10 * 80 + 45]);
    EXPECT_EQ(1, s.labels[0]);
}

// 4-connected component sizes by breadth-first search.
std::vector<int> components(const std::vector<unsigned char> &img, int w, int h,
                            std::vector<int> &comp) {
    // comp holds each pixel's component id, or -1 for zero pixels. Ids are given in raster order
    // of each component's first pixel and index the returned sizes.
    comp.assign(w * h, -1);
    std::vector<int> sizes;
    for (int s = 0; s < w * h; s++) {
        if (!img[s] || comp[s] >= 0) continue;
        const int id = static_cast<int>(sizes.size());
        int size = 0;
        std::queue<int> q;
        q.push(s);
        // A pixel is marked when it is queued, not when it is taken off the queue, so it enters
        // the queue only once and is counted once.
        comp[s] = id;
        while (!q.empty()) {
            const int p = q.front();
            q.pop();
            size++;
            const int x = p % w, y = p / w;
            // Only edge neighbours join pixels; corners do not. The test relies on alg_labeling
            // joining pixels the same way.
            const int nb[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
            for (const auto &n : nb) {
                if (n[0] < 0 || n[0] >= w || n[1] < 0 || n[1] >= h) continue;
                const int np = n[1] * w + n[0];
                if (img[np] && comp[np] < 0) {
                    comp[np] = id;
                    q.push(np);
                }
            }
        }
        sizes.push_back(size);
    }
    return sizes;
}

TEST(AlgLabeling, FillAndLabelsMatchConnectedComponents) {
    std::mt19937 rng(11);
    for (int density : {30, 55, 70}) {
        const int w = 64, h = 48;
        test_camera cam(w, h);
        std::vector<unsigned char> img(w * h);
        for (auto &p : img)
            p = static_cast<int>(rng() % 100) < density ? 1 : 0;
        memcpy(cam.s.out, img.data(), img.size());
        std::vector<int> comp;
        const std::vector<int> sizes = components(img, w, h, comp);

        // A blob touching a seed position gets a label; one only in the last
        // row or column does not.
        std::vector<bool> seeded(sizes.size(), false);
        // The seed loops stop one short of the last row and column, the same bounds rule_labeling
        // uses.
        for (int y = 0; y < h - 1; y++)
            for (int x = 0; x < w - 1; x++)
                if (img[y * w + x]) seeded[comp[y * w + x]] = true;
        int blobs = 0, largest = 0, above = 0, group = 0;
        cam.s.threshold = 20;
        for (size_t c = 0; c < sizes.size(); c++) {
            if (!seeded[c]) continue;
            blobs++;
            largest = std::max(largest, sizes[c]);
            // A blob counts toward labels_above and labelgroup_max only when strictly larger than
            // the threshold of 20.
            if (sizes[c] > 20) {
                above++;
                group += sizes[c];
            }
        }
        const int total_labels = alg_labeling(cam.s);
        const alg_state &s = cam.s;
        EXPECT_EQ(blobs, total_labels) << density;
        EXPECT_EQ(largest, s.labelsize_max) << density;
        EXPECT_EQ(above, s.labels_above) << density;
        EXPECT_EQ(group, s.labelgroup_max) << density;
        // Every pixel of a blob carries the same label.
        for (int p = 0; p < w * h; p++) {
            if (!img[p] || !seeded[comp[p]]) continue;
            for (int q = p + 1; q < w * h; q++)
                if (img[q] && comp[q] == comp[p]) {
                    ASSERT_EQ(s.labels[p], s.labels[q]);
                    break;
                }
        }
    }
}

TEST(AlgLabeling, FloodOutsideThePictureFillsNothing) {
    test_camera cam(8, 8);
    memset(cam.s.out, 1, 64);
    // The seeds (-1,0) and (0,8) lie outside the 8x8 picture and fill nothing. From the corner
    // (7,7), every pixel is 1 and still carries label 0, the old value, so all 64 are filled.
    EXPECT_EQ(0, iflood(-1, 0, 8, 8, cam.s.out, cam.s.labels, 2, 0));
    EXPECT_EQ(0, iflood(0, 8, 8, 8, cam.s.out, cam.s.labels, 2, 0));
    EXPECT_EQ(64, iflood(7, 7, 8, 8, cam.s.out, cam.s.labels, 2, 0));
}

// The labelling written out step by step as the rules state it, with the
// seed fill checking every pixel: the definition the fast labelling (which
// decides per run of changed pixels) must reproduce, label for label.
struct labeling_result {
    std::vector<int> labels;
    int total = 0, largest_size = 0, largest = 0, above = 0, group = 0;
};

// A scanline fill with a stack of segments. A segment is row y, the span xl..xr and a direction
// dy, and it fills row y + dy. A pixel matches when it is non-zero and carries oldvalue. push
// drops a segment whose row lies outside the picture or when ALG_FLOOD_STACK segments are already
// pending. Pixels reached only through a dropped segment stay unfilled, and the fast labelling
// must drop the same ones. Returns the number of pixels labelled.
int rule_fill(int x, int y, int w, int h, const unsigned char *out, int *labels, int newvalue,
              int oldvalue) {
    struct seg {
        int y, xl, xr, dy;
    };
    std::vector<seg> stack;
    auto push = [&](int py, int l, int r, int d) {
        if (stack.size() < ALG_FLOOD_STACK && py + d >= 0 && py + d < h)
            stack.push_back({py, l, r, d});
    };
    if (x < 0 || x >= w || y < 0 || y >= h) return 0;
    auto matches = [&](int px, int r) { return out[r * w + px] && labels[r * w + px] == oldvalue; };
    int count = 0;
    // The seed is two segments: one that fills row y from x, and one that fills row y + 1 below
    // it. Being pushed last, the row y segment is taken first.
    push(y, x, x, 1);
    push(y + 1, x, x, -1);
    while (!stack.empty()) {
        const seg s = stack.back();
        stack.pop_back();
        const int r = s.y + s.dy;
        int px = s.xl;
        // Extends left from xl while pixels match. run records whether xl itself matched.
        for (; px >= 0 && matches(px, r); px--, count++)
            labels[r * w + px] = newvalue;
        bool run = px < s.xl;
        int l = px + 1;
        if (run) {
            // Part of the run lies left of the parent span, so the row the segment came from must
            // be checked there as well.
            if (l < s.xl) push(r, l, s.xl - 1, -s.dy);
            // xl is already filled, so the scan to the right continues from xl + 1.
            px = s.xl + 1;
        }
        for (;;) {
            if (run) {
                for (; px < w && matches(px, r); px++, count++)
                    labels[r * w + px] = newvalue;
                push(r, l, px - 1, s.dy);
                // A run reaching past xr + 1 overhangs the parent span, so the parent row is
                // checked under the overhang.
                if (px > s.xr + 1) push(r, s.xr + 1, px - 1, -s.dy);
            }
            // Skips the pixels that do not match to find the next run that starts inside the span.
            // Past xr, the segment is finished.
            for (px++; px <= s.xr && !matches(px, r); px++) {
            }
            l = px;
            if (px > s.xr) break;
            run = true;
        }
    }
    return count;
}

// Seeds in raster order over all but the last row and column. A zero pixel gets label 1. Any pixel
// with a label above 0 is skipped, whether unchanged or already filled. Labels count up from 2. A
// blob above the threshold is filled a second time, from current to current + 0x8000, and group
// sums that second fill's count. Pixels in the last row or column that no fill reaches keep 0.
labeling_result rule_labeling(const unsigned char *out, int w, int h, int threshold) {
    labeling_result res;
    res.labels.assign(w * h, 0);
    int *labels = res.labels.data();
    int current = 2;
    for (int y = 0; y < h - 1; y++)
        for (int x = 0; x < w - 1; x++) {
            const int p = y * w + x;
            if (!out[p]) labels[p] = 1;
            if (labels[p] > 0) continue;
            const int size = rule_fill(x, y, w, h, out, labels, current, 0);
            if (size <= 0) continue;
            if (size > threshold) {
                res.group += rule_fill(x, y, w, h, out, labels, current + 0x8000, current);
                res.above++;
            }
            // Strictly greater: of two blobs of equal size, the earlier label stays largest.
            if (size > res.largest_size) {
                res.largest_size = size;
                res.largest = current;
            }
            res.total++;
            current++;
        }
    return res;
}

// Returns the number of blobs.
int expect_labeling_as_rule(const std::vector<unsigned char> &img, int w, int h, int threshold,
                            const char *what) {
    test_camera cam(w, h);
    memcpy(cam.s.out, img.data(), img.size());
    // Labels left from an earlier frame must not matter.
    for (int i = 0; i < w * h; i++)
        cam.s.labels[i] = 0x8000 + i;
    cam.s.threshold = threshold;
    const int total_labels = alg_labeling(cam.s);
    const labeling_result want = rule_labeling(img.data(), w, h, threshold);
    const alg_state &s = cam.s;
    EXPECT_EQ(want.total, total_labels) << what;
    EXPECT_EQ(want.largest_size, s.labelsize_max) << what;
    // With no blob there is no largest label to compare.
    if (want.largest_size) {
        EXPECT_EQ(want.largest, s.largest_label) << what;
    }
    EXPECT_EQ(want.above, s.labels_above) << what;
    EXPECT_EQ(want.group, s.labelgroup_max) << what;
    // Reports only the first differing pixel, so one fault does not flood the output.
    int p = 0;
    while (p < w * h && want.labels[p] == s.labels[p])
        p++;
    if (p < w * h)
        ADD_FAILURE() << what << ": label " << s.labels[p] << " at " << p % w << "," << p / w
                      << ", expected " << want.labels[p];
    return want.total;
}

TEST(AlgLabeling, LabelMapMatchesTheRule) {
    std::mt19937 rng(23);
    const struct {
        int w, h;
    } sizes[] = {{2, 2}, {5, 3}, {17, 16}, {33, 20}, {64, 48}, {131, 57}, {320, 240}};
    for (const auto &sz : sizes)
        for (int density : {10, 45, 60, 80, 97}) {
            // Random pixels, and random rectangles (long runs) over them.
            std::vector<unsigned char> img(sz.w * sz.h, 0);
            for (auto &p : img)
                p = static_cast<int>(rng() % 100) < density / 3 ? 1 + rng() % 255 : 0;
            // density/4 rectangles up to 40x10, filled at density percent with value 200, give
            // long runs of changed pixels on top of the sparse noise.
            for (int r = 0; r < density / 4; r++) {
                const int x0 = rng() % sz.w, y0 = rng() % sz.h;
                const int x1 = std::min(sz.w, x0 + 1 + static_cast<int>(rng() % 40));
                const int y1 = std::min(sz.h, y0 + 1 + static_cast<int>(rng() % 10));
                for (int y = y0; y < y1; y++)
                    for (int x = x0; x < x1; x++)
                        img[y * sz.w + x] = rng() % 100 < static_cast<unsigned>(density) ? 200 : 0;
            }
            const std::string what = std::to_string(sz.w) + "x" + std::to_string(sz.h) + " " +
                                     std::to_string(density) + "%";
            expect_labeling_as_rule(img, sz.w, sz.h, 5, what.c_str());
        }
}

TEST(AlgLabeling, FullStackDropsSegmentsAsTheRuleDoes) {
    // A comb: a bar along the top row with a tooth below every other column.
    // Filling the bar leaves one segment per tooth pending, more than the
    // stack holds, so the first fill misses teeth and later seeds label them.
    const int w = 24001, h = 4;
    std::vector<unsigned char> img(w * h, 0);
    // Row 0 is the bar, and rows 1 and 2 hold a tooth at every even column. The last row is empty.
    for (int x = 0; x < w; x++) {
        img[x] = 9;
        if (x % 2 == 0) img[w + x] = img[2 * w + x] = 9;
    }
    // One blob, but the fill can only reach part of it.
    EXPECT_GT(expect_labeling_as_rule(img, w, h, 100, "comb"), 1);
    // A tall comb of one-pixel teeth: more runs in one blob than the scratch
    // space can note, so the large blob is relabelled by a second fill.
    const int cw = 64, ch = 48;
    std::vector<unsigned char> tall(cw * ch, 0);
    for (int x = 0; x < cw; x++) {
        tall[x] = 7;
        for (int y = 1; y < ch; y++)
            if (x % 2 == 0) tall[y * cw + x] = 7;
    }
    expect_labeling_as_rule(tall, cw, ch, 10, "tall comb");
    // Random pixels just above the density at which they join into one
    // large tangle: fills overflow many times over, in varied ways.
    std::mt19937 rng(31);
    // 640x480 at 65% and 80% changed, with a threshold of 50.
    for (int density : {65, 80}) {
        const int rw = 640, rh = 480;
        std::vector<unsigned char> noise(rw * rh);
        for (auto &p : noise)
            p = static_cast<int>(rng() % 100) < density ? 255 : 0;
        expect_labeling_as_rule(noise, rw, rh, 50, density == 65 ? "tangle 65%" : "tangle 80%");
    }
}

// --- Location ---

TEST(AlgLocate, SinglePixel) {
    test_camera cam(64, 48);
    // The fixture leaves labelsize_max at 0, so the pixels in out are counted directly. The spread
    // is 0, so the box shrinks to the pixel.
    cam.out_at(10, 20) = 1;
    coord c;
    alg_locate_center_size(cam.s, &c);
    EXPECT_EQ(10, c.x);
    EXPECT_EQ(20, c.y);
    EXPECT_EQ(10, c.minx);
    EXPECT_EQ(10, c.maxx);
    EXPECT_EQ(20, c.miny);
    EXPECT_EQ(20, c.maxy);
    EXPECT_EQ(0, c.width);
    EXPECT_EQ(0, c.height);
}

TEST(AlgLocate, NoQualifyingPixel) {
    test_camera cam(64, 48);
    // The labels are all 0, so nothing is counted. The box is inverted: minx and miny clamp to 63
    // and 47 while maxx and maxy are 0, so width is 0 - 63 = -63 and height is -47. y is the box
    // middle, (0 + 47) / 2 = 23, and x stays 0.
    cam.out_at(10, 20) = 1;  // present, but labelling ran and
    cam.s.labelsize_max = 1; // no blob has the 0x8000 mark
    coord c;
    alg_locate_center_size(cam.s, &c);
    EXPECT_EQ(0, c.x);
    EXPECT_EQ(63, c.minx);
    EXPECT_EQ(0, c.maxx);
    EXPECT_EQ(47, c.miny);
    EXPECT_EQ(0, c.maxy);
    EXPECT_EQ(23, c.y);
    EXPECT_EQ(-63, c.width);
    EXPECT_EQ(-47, c.height);
}

// The box from its definition, summing over the counted pixels.
coord reference_location(const alg_state &s, int w, int h) {
    long long n = 0, sx = 0, sy = 0;
    // When labelsize_max is non-zero, a pixel counts if its label carries the 0x8000 mark.
    // Otherwise it counts if it is non-zero in out.
    auto counted = [&](int p) {
        return s.labelsize_max ? (s.labels[p] & 0x8000) != 0 : s.out[p] != 0;
    };
    for (int p = 0; p < w * h; p++)
        if (counted(p)) n++, sx += p % w, sy += p / w;
    coord c{0, 0, 0, 0, w, 0, h, 0};
    if (n) {
        c.x = static_cast<int>(sx / n);
        c.y = static_cast<int>(sy / n);
        long long xd = 0, yd = 0;
        for (int p = 0; p < w * h; p++)
            if (counted(p)) xd += std::abs(p % w - c.x), yd += std::abs(p / w - c.y);
        // The box reaches twice the mean absolute deviation on each side, and three times above
        // the centre. Integer division truncates both the mean and the deviation.
        c.maxx = c.x + 2 * static_cast<int>(xd / n);
        c.minx = c.x - 2 * static_cast<int>(xd / n);
        c.maxy = c.y + 2 * static_cast<int>(yd / n);
        c.miny = c.y - 3 * static_cast<int>(yd / n);
    }
    // Clamped to 0..size-1. This happens after the box is built, so a side may clamp past the
    // other, as in the case with nothing counted.
    auto clamp = [](int v, int size) { return std::max(0, std::min(v, size - 1)); };
    c.maxx = clamp(c.maxx, w), c.minx = clamp(c.minx, w);
    c.maxy = clamp(c.maxy, h), c.miny = clamp(c.miny, h);
    c.width = c.maxx - c.minx;
    c.height = c.maxy - c.miny;
    // y becomes the middle of the clamped box, while x stays the mean.
    c.y = (c.maxy + c.miny) / 2;
    return c;
}

TEST(AlgLocate, MatchesDefinitionOnScatteredPixelsAndLabels) {
    std::mt19937 rng(3);
    const struct { int w, h; } sizes[] = {{64, 48}, {2, 2}, {1, 1}, {7, 3}};
    for (const auto &sz : sizes) {
        for (bool labelled : {false, true}) {
            test_camera cam(sz.w, sz.h);
            alg_state &s = cam.s;
            for (int p = 0; p < cam.pixels(); p++) {
                s.out[p] = rng() % 4 == 0 ? 9 : 0;
                s.labels[p] = rng() % 3 == 0 ? 0x8000 + 2 : 3;
            }
            s.labelsize_max = labelled ? 10 : 0;
            const coord want = reference_location(s, sz.w, sz.h);
            coord got;
            alg_locate_center_size(s, &got);
            // The whole coord is compared at once. The sizes include 1x1 and 2x2, where clamping
            // meets almost every side.
            EXPECT_EQ(0, memcmp(&want, &got, sizeof(coord)))
                << sz.w << "x" << sz.h << " labelled " << labelled << " got x " << got.x << " y "
                << got.y << " box " << got.minx << ".." << got.maxx << " " << got.miny << ".."
                << got.maxy;
        }
    }
}

TEST(AlgLocate, BoxIsClampedToThePicture) {
    test_camera cam(64, 48);
    // Two distant pixels: the spread reaches past every edge.
    cam.out_at(0, 0) = 1;
    cam.out_at(63, 47) = 1;
    coord c;
    alg_locate_center_size(cam.s, &c);
    EXPECT_EQ(0, c.minx);
    EXPECT_EQ(63, c.maxx);
    EXPECT_EQ(0, c.miny);
    EXPECT_EQ(47, c.maxy);
    EXPECT_EQ(31, c.x);
    EXPECT_EQ(23, c.y);
}

} // namespace
