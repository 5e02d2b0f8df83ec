// Quality-of-service settings of request/reply clients and servers.
#pragma once

#include <orka/relay/export.hpp>

#include <chrono>
#include <memory>
#include <vector>

namespace orka::relay::rr::qos {

class QoS;
using QoSList = std::vector<std::shared_ptr<QoS>>;

class ORKA_RELAY_API QoS {
public:
    virtual ~QoS();

    // The list that callers copy and extend; empty, so every setting has its implementation default.
    static const QoSList DEFAULT;
};

class ORKA_RELAY_API DurationBasedQoS : public QoS {
public:
    explicit DurationBasedQoS(std::chrono::milliseconds duration) : duration_(duration) {}
    std::chrono::milliseconds getDuration() const { return duration_; }

private:
    std::chrono::milliseconds duration_;
};

// The longest wait of a client for a reply; past it the reply future fails with a ReplyTimeout.
class ORKA_RELAY_API ReplyTime : public DurationBasedQoS {
public:
    using DurationBasedQoS::DurationBasedQoS;
};

}  // namespace orka::relay::rr::qos
