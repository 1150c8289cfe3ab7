/*
 * Holds the document's date tests and the words its JSON uses. CommandWord, SunWord and DayWord
 * return an empty text for a value outside their range.
 */
#include "automation/document.h"

#include "automation/document_json.h"

namespace x10::automation {
namespace {

int monthDay(int month, int day)
{
    // Orders dates by month, then day, as one number: 12-15 is 1215 and 01-15 is 115.
    return month * 100 + day;
}

}  // namespace

bool DateRange::Contains(QDate date) const
{
    const int day = monthDay(date.month(), date.day());
    const int from = monthDay(fromMonth, fromDay);
    const int to = monthDay(toMonth, toDay);
    // When from is after to, the range wraps: from 1215 to 115 it holds 1220 (day >= from) and 110
    // (day <= to), but not 600.
    return from <= to ? from <= day && day <= to : day >= from || day <= to;
}

bool Schedule::RunsOn(QDate date) const
{
    // dayOfWeek runs from 1 for Monday to 7 for Sunday, so subtracting 1 indexes the Monday-first
    // days; no date range means every date.
    return days[static_cast<std::size_t>(date.dayOfWeek() - 1)] && (!dates || dates->Contains(date));
}

const char* CommandWord(X10Function function)
{
    switch (function) {
    case X10Function::On: return "on";
    case X10Function::Off: return "off";
    case X10Function::Dim: return "dim";
    case X10Function::Bright: return "bright";
    case X10Function::Level: return "level";
    case X10Function::AllUnitsOff: return "all-units-off";
    case X10Function::AllLightsOn: return "all-lights-on";
    case X10Function::AllLightsOff: return "all-lights-off";
    }
    return "";
}

const char* SunWord(SunEvent event)
{
    switch (event) {
    case SunEvent::Sunrise: return "sunrise";
    case SunEvent::Sunset: return "sunset";
    case SunEvent::CivilDawn: return "civil-dawn";
    case SunEvent::CivilDusk: return "civil-dusk";
    }
    return "";
}

const char* DayWord(int day)
{
    static const char* const words[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    return day >= 0 && day < 7 ? words[day] : "";
}

const char* HeardFunctionWord(HeardFunction function)
{
    switch (function) {
    case HeardFunction::On: return "on";
    case HeardFunction::Off: return "off";
    case HeardFunction::Any: break;
    }
    return "any";
}

}  // namespace x10::automation
