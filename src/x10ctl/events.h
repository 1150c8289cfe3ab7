// Handler types of the controller component. Handlers are bound callables; the
// by-reference parameters are results the handler may change.
#pragma once

#include "common/object.h"
#include "x10ctl/codes.h"

#include <ctime>
#include <functional>
#include <string>

namespace x10 {

using TvyrX10Event = std::function<void(Object* Sender, char HouseCode, int DeviceCode,
                                        TvyrX10Functions Func, int Value, int ExtValue)>;
using TvyrX10CommsError = std::function<void(Object* Sender, bool& Abort)>;
using TvyrX10AllSentEvent = std::function<void(Object* Sender)>;
// `Clock` is local time; its day of the year and weekday are worked out again from the date.
using TvyrX10PowerFailEvent = std::function<void(Object* Sender, char& MonitorHouseCode, std::tm& Clock,
                                                 bool& ClearBatteryTimer, bool& ClearMonitoredStatus)>;
// The serve thread ended on an error; the component is closed again from the next
// IsOpen on. Raised on the serve thread as its last act.
using TvyrX10ServeThreadEnded = std::function<void(Object* Sender, const std::string& Message)>;

}  // namespace x10
