// Precompiled header: the heavy headers nearly every module includes. Beast, libcurl, SQLite
// and ICU stay out of here on purpose: only their own modules' .cpp files include them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

// fmt's formatting engine is compiled once, in src/core/fmt_instances.cpp: without the
// declaration every unit that formats through spdlog or fmt::format_to instantiates and
// optimises a copy of it (integer, float and dragon writers included).
extern template void fmt::detail::vformat_to<char>(
    fmt::detail::buffer<char>& buf, fmt::basic_string_view<char> fmt,
    fmt::basic_format_args<fmt::buffer_context<char>> args, fmt::detail::locale_ref loc);

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

// Compiled once, in src/core/json_instances.cpp.
extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
extern template class nlohmann::detail::serializer<nlohmann::json>;
extern template class nlohmann::detail::serializer<nlohmann::ordered_json>;
