# Turns the page into a C++ constant: cmake -DINPUT=page.html -DOUTPUT=page_html.cpp -P embed_page.cmake
# The bytes go in as a character array, so any text (quotes, backslashes,
# non-ASCII) survives unchanged and no string-literal length limit applies.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# A line break every 16 bytes keeps the generated file readable.
string(REGEX REPLACE "(('[^']*',){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from page.html by embed_page.cmake; do not edit.
#include \"dashboard/page.hpp\"

namespace kelvane::dashboard {
namespace {
constexpr char k_page[${size} + 1] = {
${bytes}
'\\0'};
}  // namespace

const std::string_view DASHBOARD_HTML(k_page, ${size});

}  // namespace kelvane::dashboard
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
