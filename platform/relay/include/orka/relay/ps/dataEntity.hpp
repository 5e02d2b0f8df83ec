// The bases of the data types that topics carry.
#pragma once

#include <orka/relay/export.hpp>

#include <memory>

namespace orka::relay::ps {

class ORKA_RELAY_API DataEntityBase {
public:
    virtual ~DataEntityBase() = default;
};

template <class T>
class ORKA_RELAY_API DataEntity : public virtual DataEntityBase {
public:
    virtual std::unique_ptr<T> clone() const = 0;
    virtual bool keyEquals(const T& other) const = 0;
    virtual std::unique_ptr<T> cloneKey() const = 0;
    virtual bool hasKey() const = 0;
};

}  // namespace orka::relay::ps
