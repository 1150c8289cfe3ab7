// Handler types of the controller component. Handlers are bound callables; the
// by-reference parameters are results the handler may change.
#pragma once

#include "common/object.h"
#include "x10ctl/codes.h"

#include <functional>

namespace x10 {

using TvyrX10Event = std::function<void(Object* Sender, char HouseCode, int DeviceCode,
                                        TvyrX10Functions Func, int Value, int ExtValue)>;

}  // namespace x10
