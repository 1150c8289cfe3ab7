/*
 * Turns the settings' latitude and longitude texts into a Location, or into a problem naming the
 * first text that fails.
 */
#include "automation/location_text.h"

#include "common/strconv.h"

#include <QString>

#include <cmath>

namespace x10::automation {
namespace {

std::optional<double> degrees(const std::string& text, double limit)
{
    bool ok = false;
    const double value = QString::fromStdString(text).toDouble(&ok);
    // Text that doesn't parse, infinities, NaN and values beyond the limit all give nullopt; e.g.
    // "91" as latitude.
    if (!ok || !std::isfinite(value) || std::fabs(value) > limit)
        return std::nullopt;
    return value;
}

}  // namespace

LocationReading ReadLocationText(const std::string& latitude, const std::string& longitude)
{
    LocationReading reading;
    const std::string lat = TrimBlanks(latitude);
    const std::string lon = TrimBlanks(longitude);
    // Both blank means unset: no location and no problem. Only one blank fails as no number.
    if (lat.empty() && lon.empty())
        return reading;
    const auto latValue = degrees(lat, 90);
    const auto lonValue = degrees(lon, 180);
    if (!latValue)
        reading.problem = "Latitude \"" + latitude + "\" is no number of degrees from -90 to 90";
    else if (!lonValue)
        reading.problem = "Longitude \"" + longitude + "\" is no number of degrees from -180 to 180";
    else
        reading.location = Location{*latValue, *lonValue};
    return reading;
}

}  // namespace x10::automation
