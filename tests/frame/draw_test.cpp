// The text overlay: glyph rendering, line breaks, alignment, double size
// and clipping at the image edges.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/draw.hpp"

namespace {

const unsigned char BG = 128;

// An image with guard bytes on both sides, to catch writes outside it.
struct canvas {
    int width, height;
    std::vector<unsigned char> mem;
    static const int guard = 256;

    canvas(int w, int h) : width(w), height(h), mem(w * h + 2 * guard, 0x5A) {
        memset(img(), BG, w * h);
    }
    unsigned char *img() { return mem.data() + guard; }
    unsigned char at(int x, int y) { return img()[y * width + x]; }
    void draw(int x, int y, const char *text, int factor) {
        draw_text(img(), x, y, width, height, text, factor);
    }
    bool guards_intact() const {
        for (int i = 0; i < guard; i++)
            if (mem[i] != 0x5A || mem[mem.size() - 1 - i] != 0x5A) return false;
        return true;
    }
    // Leftmost and rightmost touched column and top and bottom touched row.
    void extent(int &x0, int &x1, int &y0, int &y1) {
        x0 = width, x1 = -1, y0 = height, y1 = -1;
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                if (at(x, y) != BG) {
                    x0 = std::min(x0, x), x1 = std::max(x1, x);
                    y0 = std::min(y0, y), y1 = std::max(y1, y);
                }
    }
};

const draw_char *glyph(char c) {
    for (int g = 0; g < DRAW_CHARS; g++)
        if (draw_table[g].ascii == static_cast<unsigned char>(c)) return &draw_table[g];
    return nullptr;
}

unsigned char painted(unsigned char v) {
    return v == 1 ? 0 : (v == 2 ? 255 : BG);
}

// Checks columns from..to of a glyph drawn with its top-left corner at (bx, by).
void expect_glyph(canvas &c, char ch, int bx, int by, int scale, int from = 0, int to = 6) {
    const draw_char *g = glyph(ch);
    ASSERT_NE(nullptr, g) << ch;
    for (int y = 0; y < 8 * scale; y++)
        for (int x = from * scale; x < (to + 1) * scale; x++)
            ASSERT_EQ(painted(g->pix[y / scale][x / scale]), c.at(bx + x, by + y))
                << "'" << ch << "' pixel " << x << "," << y;
}

TEST(DrawFont, TableHoldsTheCharacterSetOnce) {
    const std::string set = " 0123456789\"/()@~#<>|,.:-+_'"
                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    ASSERT_EQ(static_cast<size_t>(DRAW_CHARS), set.size());
    for (int g = 0; g < DRAW_CHARS; g++)
        EXPECT_EQ(static_cast<unsigned char>(set[g]), draw_table[g].ascii) << g;
    // The space is transparent; every other glyph has ink, and the "1" has its
    // stem in column 3.
    for (const auto &row : glyph(' ')->pix)
        for (unsigned char v : row)
            EXPECT_EQ(0, v);
    for (int g = 1; g < DRAW_CHARS; g++) {
        int ink = 0;
        for (const auto &row : draw_table[g].pix)
            for (unsigned char v : row)
                ink += v == 2;
        EXPECT_GT(ink, 0) << draw_table[g].ascii;
    }
    for (int y = 2; y <= 6; y++)
        EXPECT_EQ(2, glyph('1')->pix[y][3]) << y;
}

TEST(DrawFont, BigTableDoublesEveryPixel) {
    initialize_chars();
    for (int g = 0; g < DRAW_CHARS; g++) {
        EXPECT_EQ(draw_table[g].ascii, big_table[g].ascii);
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 14; x++)
                ASSERT_EQ(draw_table[g].pix[y / 2][x / 2], big_table[g].pix[y][x]);
    }
    EXPECT_EQ(small_char_arr_ptr[static_cast<int>('A')], &glyph('A')->pix[0][0]);
    EXPECT_EQ(small_char_arr_ptr[static_cast<int>('!')], &glyph(' ')->pix[0][0]);
}

TEST(DrawText, TimeAdvancesSixColumnsPerCharacter) {
    canvas c(120, 40);
    c.draw(10, 5, "12:00", 0);
    const char *text = "12:00";
    for (int i = 0; i < 5; i++)
        // Column 0 of a glyph may keep the previous glyph's last column where
        // it is transparent; columns 1..5 are its own.
        expect_glyph(c, text[i], 10 + 6 * i, 5, 1, 1, 5);
    expect_glyph(c, '0', 34, 5, 1, 0, 6);
    expect_glyph(c, '1', 10, 5, 1, 0, 5);
    EXPECT_TRUE(c.guards_intact());
}

TEST(DrawText, DoubledGlyph) {
    canvas c(120, 40);
    c.draw(10, 5, "A", 1);
    expect_glyph(c, 'A', 10, 5, 2);
}

TEST(DrawText, LineBreaksStackUpwards) {
    for (int factor : {0, 1}) {
        canvas c(200, 160);
        c.draw(10, 100, "A\\nB", factor);
        const int s = factor + 1;
        expect_glyph(c, 'A', 10, factor ? 82 : 91, s);
        expect_glyph(c, 'B', 10, 100, s);
        int x0, x1, y0, y1;
        c.extent(x0, x1, y0, y1);
        EXPECT_EQ(factor ? 82 : 91, y0);
        EXPECT_EQ(100 + 8 * s - 1, y1);
    }
    // A real newline character is not a separator; it draws as a space.
    canvas c(200, 160);
    c.draw(10, 100, "A\nB", 0);
    expect_glyph(c, 'A', 10, 100, 1, 0, 5);
    expect_glyph(c, 'B', 22, 100, 1);
}

TEST(DrawText, RightAlignmentPastHalfTheWidth) {
    for (int factor : {0, 1}) {
        canvas c(320, 60);
        c.draw(310, 20, "12345", factor);
        const int start = factor ? 250 : 280;
        expect_glyph(c, '1', start, 20, factor + 1, 0, 5);
        expect_glyph(c, '5', start + 4 * 6 * (factor + 1), 20, factor + 1);
    }
    // At exactly half the width the text starts there.
    canvas c(320, 60);
    c.draw(160, 20, "7", 0);
    expect_glyph(c, '7', 160, 20, 1);
}

TEST(DrawText, LongLineIsCut) {
    canvas c(320, 20);
    std::string text(60, 'H');
    text[50] = '1';
    text[51] = '2';
    c.draw(10, 5, text.c_str(), 0);
    // 51 characters fit: the last is the '1' at column 10 + 6 * 50.
    expect_glyph(c, '1', 310, 5, 1, 1, 6);
    int x0, x1, y0, y1;
    c.extent(x0, x1, y0, y1);
    EXPECT_EQ(10, x0);
    EXPECT_LE(x1, 316);
}

TEST(DrawText, CharactersOutsideTheSetDrawAsSpace) {
    canvas c(100, 20);
    const char text[] = {'!', static_cast<char>(200), static_cast<char>(127), '\t', 0};
    c.draw(10, 5, text, 0);
    int x0, x1, y0, y1;
    c.extent(x0, x1, y0, y1);
    EXPECT_EQ(-1, x1) << "nothing drawn";
}

TEST(DrawText, ClippedAtEveryEdge) {
    struct where {
        int x, y, factor;
        const char *text;
    } cases[] = {
        {10, 2, 1, "BOTTOM"},            // runs past the last row
        {10, 0, 0, "A\\nB\\nC\\nD"},     // lines above the first row
        {-50, 5, 1, "LEFT"},             // starts left of the image
        {0, 5, 1, "WWWWWWWWWWWWWWWWWW"}, // doubled, reaching the right edge
        {59, 5, 0, "RIGHT"},             // right-aligned, ending at the edge
        {1000, 5, 0, "FAR"},             // anchor beyond the width
        {10, -40, 0, "UP"},              // wholly above
        {10, 500, 1, "DOWN"},            // wholly below
    };
    for (const where &w : cases) {
        canvas c(60, 12);
        c.draw(w.x, w.y, w.text, w.factor);
        EXPECT_TRUE(c.guards_intact()) << w.text;
    }
    // The visible part of a clipped glyph is still drawn.
    canvas c(60, 12);
    c.draw(10, 2, "B", 1);
    for (int y = 0; y < 10; y++)
        for (int x = 0; x < 14; x++)
            ASSERT_EQ(painted(glyph('B')->pix[y / 2][x / 2]), c.at(10 + x, 2 + y));
}

} // namespace
