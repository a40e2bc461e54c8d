// Text overlay: a 7x8 bitmap font (and its doubled copy) drawn into the
// luminance plane of frames.

#include "frame/draw.hpp"

#include <array>
#include <cstring>
#include <mutex>

namespace {

// Each glyph is a 5 x 6 stroke pattern ('#' = white stroke); the font adds a
// one-pixel black outline around it, so a glyph fills the whole 7 x 8 cell.
struct glyph_art {
    char ascii;
    const char *strokes; // 6 rows of 5 characters
};

// Each strokes string must hold exactly 30 characters, because stroke_at reads index row * 5 + col
// up to 29. The order of the entries is the order of draw_table.
constexpr glyph_art font_art[DRAW_CHARS] = {
    {' ', "                              "}, {'0', " ### #  ### # ###  ##   # ### "},
    {'1', "  #   ##    #    #    #   ### "}, {'2', " ### #   #   #   #   #   #####"},
    {'3', "####     # ###     #    ##### "}, {'4', "   #   ##  # # #####   #    # "},
    {'5', "######    ####     #    ##### "}, {'6', " ### #    #### #   ##   # ### "},
    {'7', "#####    #   #   #   #    #   "}, {'8', " ### #   # ### #   ##   # ### "},
    {'9', " ### #   ##   # ####    # ### "}, {'"', " # #  # #                     "},
    {'/', "    #   #    #   #   #   #    "}, {'(', "   #   #    #    #    #     # "},
    {')', " #     #    #    #    #   #   "}, {'@', " ### #   ## #### # ## ### ##  "},
    {'~', "      #   # # #   #           "}, {'#', " # # ##### # #  # # ##### # # "},
    {'<', "   #   #   #    #     #     # "}, {'>', " #     #     #    #   #   #   "},
    {'|', "  #    #    #    #    #    #  "}, {',', "                      #   #   "},
    {'.', "                           #  "}, {':', "       #              #       "},
    {'-', "                ###           "}, {'+', "       #    #  #####  #    #  "},
    {'_', "                         #####"}, {'\'', "  #    #                      "},
    {'a', "      ###     # #####   # ####"}, {'b', "#    #    #### #   ##   ##### "},
    {'c', "           #####    #     ####"}, {'d', "    #    # #####   ##   # ####"},
    {'e', "      ### #   #######     ### "}, {'f', "  ##  #   ####  #    #    #   "},
    {'g', "      #####   # ####    # ### "}, {'h', "#    #    #### #   ##   ##   #"},
    {'i', "  #        ##    #    #   ### "}, {'j', "   #        ##    # #  #  ##  "},
    {'k', "#    #  # # #  ##   # #  #  # "}, {'l', " ##    #    #    #    #   ### "},
    {'m', "          ## # # # ## # ##   #"}, {'n', "          #### #   ##   ##   #"},
    {'o', "           ### #   ##   # ### "}, {'p', "     #### #   ##### #    #    "},
    {'q', "      #####   # ####    #    #"}, {'r', "          # ## ##   #    #    "},
    {'s', "      #####     ###     ##### "}, {'t', " #    #   ####  #    #  #  ## "},
    {'u', "          #   ##   ##   # ####"}, {'v', "          #   ##   # # #   #  "},
    {'w', "          #   ## # ## # # # # "}, {'x', "     #   # # #   #   # # #   #"},
    {'y', "     #   ##   # ####    # ### "}, {'z', "     #####   #   #   #   #####"},
    {'A', " ### #   ##   #######   ##   #"}, {'B', "#### #   ##### #   ##   ##### "},
    {'C', " #####    #    #    #     ####"}, {'D', "#### #   ##   ##   ##   ##### "},
    {'E', "######    #### #    #    #####"}, {'F', "######    #### #    #    #    "},
    {'G', " #####    #  ###   ##   # ### "}, {'H', "#   ##   #######   ##   ##   #"},
    {'I', " ###   #    #    #    #   ### "}, {'J', "  ###   #    #    # #  #  ##  "},
    {'K', "#   ##  # ###  #  # #   ##   #"}, {'L', "#    #    #    #    #    #####"},
    {'M', "#   ### ### # ##   ##   ##   #"}, {'N', "#   ###  ## # ##  ###   ##   #"},
    {'O', " ### #   ##   ##   ##   # ### "}, {'P', "#### #   ##   ##### #    #    "},
    {'Q', " ### #   ##   ## # ##  #  ## #"}, {'R', "#### #   ##   ##### #  # #   #"},
    {'S', " #####     ###     #    ##### "}, {'T', "#####  #    #    #    #    #  "},
    {'U', "#   ##   ##   ##   ##   # ### "}, {'V', "#   ##   ##   # # #  # #   #  "},
    {'W', "#   ##   ##   ## # ### ###   #"}, {'X', "#   # # #   #    #   # # #   #"},
    {'Y', "#   # # #   #    #    #    #  "}, {'Z', "#####   #   #   #   #    #####"},
};

// Rows and columns outside the 5 x 6 pattern count as no stroke. This lets build_small_table test
// the neighbours of edge pixels without its own bounds checks.
constexpr bool stroke_at(const char *strokes, int row, int col) {
    return row >= 0 && row < 6 && col >= 0 && col < 5 && strokes[row * 5 + col] == '#';
}

// Cell pixel (x, y) shows stroke (x - 1, y - 1); that one-pixel shift leaves room for the outline.
// A pixel gets 2 on a stroke, 1 when any stroke lies in its 3 x 3 neighbourhood, and 0 otherwise.
// A stroke at row 0, col 0 makes cell (1, 1) a 2 and the other cells from (0, 0) to (2, 2) a 1.
constexpr std::array<draw_char, DRAW_CHARS> build_small_table() {
    std::array<draw_char, DRAW_CHARS> table{};
    for (int g = 0; g < DRAW_CHARS; g++) {
        table[g].ascii = static_cast<unsigned char>(font_art[g].ascii);
        for (int y = 0; y < 8; y++) {
            for (int x = 0; x < 7; x++) {
                unsigned char v = 0;
                if (stroke_at(font_art[g].strokes, y - 1, x - 1)) {
                    v = 2;
                } else {
                    for (int dy = -1; dy <= 1; dy++)
                        for (int dx = -1; dx <= 1; dx++)
                            if (stroke_at(font_art[g].strokes, y - 1 + dy, x - 1 + dx)) v = 1;
                }
                table[g].pix[y][x] = v;
            }
        }
    }
    return table;
}

// The small font is built at compile time. Only the doubled font and the lookup arrays wait for
// initialize_chars.
constexpr std::array<draw_char, DRAW_CHARS> small_table = build_small_table();

// Separator of lines inside a text: backslash followed by 'n'.
bool is_separator(const char *p) {
    // The separator is the two characters backslash and 'n', not a newline byte. Short-circuiting
    // reads p[1] only after p[0] matched, so p[1] is at worst the terminator.
    return p[0] == '\\' && p[1] == 'n';
}

// Draws one line of len characters; see draw_text.
void draw_textn(unsigned char *image, int startx, int starty, int width, int height,
                const char *text, int len, int factor) {
    // Any non-zero factor selects the doubled font. The 6 * s advance is one column less than the
    // 7 * s glyph width, so the outline columns of neighbouring glyphs overlap.
    const int s = factor ? 2 : 1;
    const int cell = 6 * s;
    // Each table entry points at rows * cols bytes, stored row by row, which is how pix is indexed
    // below.
    const unsigned char *const *table = factor ? big_char_arr_ptr : small_char_arr_ptr;
    const int cols = 7 * s;
    const int rows = 8 * s;

    // Positions are computed in long long, so startx - cell * len and x0 + cell * len cannot
    // overflow int.
    long long sx = startx;
    // Right alignment moves the line left by its full advance. With width 640, startx 600 and 10
    // small characters, sx becomes 540.
    if (startx > width / 2) sx -= static_cast<long long>(cell) * len;
    // A line that would start left of the image is moved right to column 0, not clipped.
    const long long x0 = sx < 0 ? 0 : sx;
    long long fit = len;
    // A line that would reach the right edge keeps only the whole cells that fit. With width 100,
    // x0 40, cell 6 and 20 characters, fit = (99 - 40) / 6 = 9.
    if (x0 + static_cast<long long>(cell) * len >= width) fit = (width - 1 - x0) / cell;
    if (fit <= 0) return;

    for (long long i = 0; i < fit; i++) {
        const unsigned char code = static_cast<unsigned char>(text[i]);
        // Codes at or above DRAW_CODES, including bytes above 127 read as unsigned char, are drawn
        // as a space.
        const unsigned char *pix = table[code < DRAW_CODES ? code : ' '];
        const long long bx = x0 + cell * i;
        for (int y = 0; y < rows; y++) {
            const long long py = static_cast<long long>(starty) + y;
            // Rows are skipped one by one, so a line partly above or below the image still draws
            // its visible rows.
            if (py < 0 || py >= height) continue;
            unsigned char *line = image + py * width;
            for (int x = 0; x < cols; x++) {
                const long long px = bx + x;
                // bx is never negative because x0 is at least 0, so only the right edge needs a
                // test.
                if (px >= width) break;
                const unsigned char v = pix[y * cols + x];
                // Value 0 leaves the pixel alone, so only outline and stroke pixels overwrite the
                // picture.
                if (v == 1)
                    line[px] = 0;
                else if (v == 2)
                    line[px] = 255;
            }
        }
    }
}

// The doubled font is made by copying each small pixel into a 2 x 2 block: big pixel (y, x) takes
// small pixel (y / 2, x / 2).
void build_fonts() {
    for (int g = 0; g < DRAW_CHARS; g++) {
        big_table[g].ascii = small_table[g].ascii;
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 14; x++)
                big_table[g].pix[y][x] = small_table[g].pix[y / 2][x / 2];
    }
    // All codes first point at glyph 0, the space. The next loop then overwrites the codes that
    // have a glyph, so this order must stay.
    for (int c = 0; c < DRAW_CODES; c++) {
        small_char_arr_ptr[c] = &small_table[0].pix[0][0];
        big_char_arr_ptr[c] = &big_table[0].pix[0][0];
    }
    for (int g = 0; g < DRAW_CHARS; g++) {
        const unsigned char a = small_table[g].ascii;
        small_char_arr_ptr[a] = &small_table[g].pix[0][0];
        big_char_arr_ptr[a] = &big_table[g].pix[0][0];
    }
}

} // namespace

const draw_char *const draw_table = small_table.data();
big_char big_table[DRAW_CHARS];
const unsigned char *small_char_arr_ptr[DRAW_CODES];
const unsigned char *big_char_arr_ptr[DRAW_CODES];

// call_once builds the fonts a single time; concurrent first callers wait until that build has
// finished.
void initialize_chars() {
    static std::once_flag once;
    std::call_once(once, build_fonts);
}

void draw_text(unsigned char *image, int startx, int starty, int width, int height,
               const char *text, int factor) {
    // A null image or text, or a non-positive size, draws nothing.
    if (!image || !text || width <= 0 || height <= 0) return;
    // Cheap after the first call; keeps a caller that forgot the start-up
    // call from reading empty tables.
    initialize_chars();

    // Each line takes 9 rows (the 8-row glyph plus one spare row), or 18 with the doubled font.
    const int pitch = 9 * (factor ? 2 : 1);
    long long separators = 0;
    for (const char *p = text; *p; p++) {
        if (is_separator(p)) {
            separators++;
            // Skipping the 'n' makes each separator count once.
            p++;
        }
    }
    // The first line starts pitch rows above starty for each separator, so the last line's top row
    // is starty. With two separators, the small font and starty 100, the lines start at 82, 91 and
    // 100.
    long long y = static_cast<long long>(starty) - pitch * separators;
    const char *line = text;
    for (;;) {
        const char *end = line;
        while (*end && !is_separator(end))
            end++;
        // Lines wholly above or below the image have nothing to draw.
        if (y > -pitch && y < height)
            draw_textn(image, startx, static_cast<int>(y), width, height, line,
                       static_cast<int>(end - line), factor);
        if (!*end) break;
        // Adding 2 steps over the separator. A trailing separator leaves an empty last line, which
        // draws nothing because its fit is 0.
        line = end + 2;
        y += pitch;
    }
}
