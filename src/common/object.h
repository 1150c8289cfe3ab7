#pragma once

namespace x10 {

// Root of everything that can be the sender of an event.
class Object {
public:
    virtual ~Object() = default;
};

}  // namespace x10
