// fmt's formatting engine, instantiated once for the whole program (src/core/pch.h declares it
// extern in every other unit). libfmt has its own copy, but compiled by GCC it carries another
// mangled name than clang gives the same function, so clang-built code cannot use it.
#include <fmt/format.h>

template void fmt::detail::vformat_to<char>(
    fmt::detail::buffer<char>& buf, fmt::basic_string_view<char> fmt,
    fmt::basic_format_args<fmt::buffer_context<char>> args, fmt::detail::locale_ref loc);
