// The TAI clock and the 8-byte wire encoding of its time points.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <system_error>

#include <boost/endian/conversion.hpp>

#include <chronon/taiOffset.hpp>

namespace chronon {

// A std::chrono clock on the TAI scale, counted in nanoseconds: Linux CLOCK_TAI, plus the leap-second
// list's offset on a host whose kernel offset no time service has set (CLOCK_TAI then reads UTC).
struct Chronon {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::duration<rep, period>;
    using time_point = std::chrono::time_point<Chronon, duration>;
    static constexpr bool is_steady = false;

    // Throws std::system_error when the kernel does not offer CLOCK_TAI.
    static time_point now() {
        timespec ts{};
        if (clock_gettime(CLOCK_TAI, &ts) != 0) {
            throw std::system_error(errno, std::generic_category(), "clock_gettime(CLOCK_TAI)");
        }
        return time_point(duration(rep{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec) + detail::ProcessTaiCorrection());
    }
};

// Byte order of a transport time point.
enum class Order : int { big = 0, little = 1 };

namespace detail {

// Exactly the 8 bytes of a signed 64-bit count of TAI nanoseconds, in the byte order O.
// Trivially copyable, so it can be filled with memcpy straight from a packet.
template <Order O>
class TransportTimepoint {
public:
    using TimePoint = std::chrono::time_point<Chronon, std::chrono::nanoseconds>;

    TransportTimepoint() = default;

    explicit TransportTimepoint(TimePoint timePoint) {
        std::int64_t count = timePoint.time_since_epoch().count();
        if constexpr (O == Order::big) {
            boost::endian::native_to_big_inplace(count);
        } else {
            boost::endian::native_to_little_inplace(count);
        }
        std::memcpy(bytes.data(), &count, sizeof count);
    }

    operator TimePoint() const {
        std::int64_t count;
        std::memcpy(&count, bytes.data(), sizeof count);
        if constexpr (O == Order::big) {
            boost::endian::big_to_native_inplace(count);
        } else {
            boost::endian::little_to_native_inplace(count);
        }
        return TimePoint(std::chrono::nanoseconds(count));
    }

    std::array<unsigned char, 8> bytes{};
};

static_assert(sizeof(TransportTimepoint<Order::big>) == 8);

}  // namespace detail
}  // namespace chronon
