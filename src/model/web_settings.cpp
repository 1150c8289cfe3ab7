/*
 * Moves the web remote's four values between the settings store and a WebSettings. Loading keeps
 * the struct's default for any name the store lacks; saving writes all four every time.
 */
#include "model/web_settings.h"

namespace x10 {

WebSettings LoadWebSettings(const SettingsStore& store)
{
    WebSettings web;
    // Without HttpPort the default 6080 stands, so the remote is on unless the store holds 0.
    if (store.ValueExists("HttpPort"))
        web.httpPort = store.ReadInteger("HttpPort");
    if (store.ValueExists("HttpsCertificate"))
        web.httpsCertificate = store.ReadString("HttpsCertificate");
    if (store.ValueExists("HttpsKey"))
        web.httpsKey = store.ReadString("HttpsKey");
    if (store.ValueExists("HttpAllowedHosts"))
        web.allowedHosts = store.ReadString("HttpAllowedHosts");
    return web;
}

void SaveWebSettings(SettingsStore& store, const WebSettings& web)
{
    store.WriteInteger("HttpPort", web.httpPort);
    store.WriteString("HttpsCertificate", web.httpsCertificate);
    store.WriteString("HttpsKey", web.httpsKey);
    store.WriteString("HttpAllowedHosts", web.allowedHosts);
}

}  // namespace x10
