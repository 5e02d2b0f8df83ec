// Quality-of-service settings of request/reply clients and servers.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

namespace orka::relay::rr::qos {

class QoS;
using QoSList = std::vector<std::shared_ptr<QoS>>;

class QoS {
public:
    virtual ~QoS();

    // The list that callers copy and extend; empty, so every setting has its implementation default.
    static const QoSList DEFAULT;
};

class DurationBasedQoS : public QoS {
public:
    explicit DurationBasedQoS(std::chrono::milliseconds duration) : duration_(duration) {}
    std::chrono::milliseconds getDuration() const { return duration_; }

private:
    std::chrono::milliseconds duration_;
};

// The longest wait of a client for a reply; past it the reply future fails with a ReplyTimeout.
class ReplyTime : public DurationBasedQoS {
public:
    using DurationBasedQoS::DurationBasedQoS;
};

}  // namespace orka::relay::rr::qos
