#include <string>

#include <gtest/gtest.h>

#include "base/html.hpp"

// Markup in a value shows as text, inside element content and inside either
// kind of quoted attribute; everything else passes byte for byte.
TEST(HtmlEscape, MarkupCharactersBecomeReferencesOtherBytesStay) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"plain text 123", "plain text 123"},
        {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
        {"a=\"b\" & c='d'", "a=&quot;b&quot; &amp; c=&#39;d&#39;"},
        // Already escaped text is escaped again: values are never markup.
        {"&amp;", "&amp;amp;"},
        {"%Y-%m-%d\\n%T", "%Y-%m-%d\\n%T"},
        {"caf\xc3\xa9 \xff\x01", "caf\xc3\xa9 \xff\x01"},
        {std::string("a\0<", 3), std::string("a\0&lt;", 6)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(html_escape(c.in), c.out) << c.in;
}
