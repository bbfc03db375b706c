#include "console.h"

#include "wire.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace upnpd_host {

namespace {

std::string clock_text(bool with_date) {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char buf[64];
    if (with_date)
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03lld", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(ms));
    else
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03lld", tm.tm_hour, tm.tm_min, tm.tm_sec,
                      static_cast<long long>(ms));
    return buf;
}

}  // namespace

std::string ident(std::string_view s) {
    if (s.empty()) return "\"\"";
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7F || c == '"') return mirqtools::wire::show(s, 60);
    return std::string(s.substr(0, 80)) + (s.size() > 80 ? "..." : "");
}

void Console::event(std::string_view kind, std::string_view app, std::string_view device, Value detail,
                    std::string_view summary) {
    std::string line;
    if (json_) {
        Value v = Value::object();
        v.set("seq", seq_).set("time", clock_text(true)).set("kind", kind).set("app", app).set("device", device);
        if (detail.is_object())
            for (const auto &[k, x] : detail.members()) v.set(k, x);
        v.set("summary", summary);
        line = mirqtools::json::dump(v);
    } else {
        std::string k(kind);
        if (k.size() < 13) k.resize(13, ' ');
        line = clock_text(false) + " " + k + " " + ident(app) + " " +
               (device.empty() ? std::string("-") : ident(device)) + "  " + std::string(summary);
    }
    ++seq_;
    std::printf("%s\n", line.c_str());
}

}  // namespace upnpd_host
