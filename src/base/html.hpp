#pragma once
// Text shown in an HTML page: the control pages and the option reference.

#include <string>
#include <string_view>

// The text with & < > " ' written as character references, so that it reads
// as text in element content and in quoted attribute values alike.
std::string html_escape(std::string_view text);
