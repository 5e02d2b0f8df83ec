// Quality-of-service settings of publishers and subscribers.
#pragma once

#include <orka/relay/export.hpp>

#include <memory>
#include <vector>

namespace orka::relay::ps::qos {

class QoS;
using QoSList = std::vector<std::shared_ptr<QoS>>;

class ORKA_RELAY_API QoS {
public:
    virtual ~QoS();

    // The list that callers copy and extend; empty, so every setting has its implementation default.
    static const QoSList DEFAULT;
};

}  // namespace orka::relay::ps::qos
