// The kit's device functions: each sends as upnpapi.h does and keeps what
// it set for a replay.
#include "kit_device.h"

#include "last_change.h"

#include <mirqutil.h>

#include <algorithm>
#include <cstring>

using namespace upnpkit;

namespace {

constexpr const char *kDeviceDown = "DEVICEDOWN";

std::string text_or_empty(const char *text) { return text ? text : ""; }

// The device whose action callback runs on this thread, and whether it
// made changes to send.
thread_local UpnpkitDevice *in_callback = nullptr;
thread_local bool changed_in_callback = false;

// Replaces the kept element that `same` finds, or appends it.
template <typename T, typename Same>
void keep_one(std::vector<T> &list, T element, Same same) {
    auto it = std::find_if(list.begin(), list.end(), same);
    if (it == list.end())
        list.push_back(std::move(element));
    else
        *it = std::move(element);
}

}  // namespace

namespace upnpkit {

bool worth_keeping(int result) {
    return result != UPNPAPI_ERR_PARAM && result != UPNPAPI_ERR_TOO_LONG && result != UPNPAPI_ERR_NOT_INIT &&
           result != UPNPAPI_ERR_NOT_FOUND;
}

int register_device(UpnpkitDevice *d) {
    UpnpapiDevice *handle = nullptr;
    const char *extra = d->has_extra ? d->reg_extra.c_str() : nullptr;
    int result;
    if (d->reg_list) {
        // The call replaces the list's texts: a list per registration.
        stringlist *list = nullptr;
        for (const std::string &text : *d->reg_list)
            if (stringlist_append_string(&list, text.c_str()) != 0) {
                stringlist_free(&list);
                return UPNPAPI_ERR_RESOURCE;
            }
        result = UpnpapiAddDeviceEx2(d->id.c_str(), d->reg_text.c_str(), extra, list, action_trampoline, d, d->retries,
                                     d->retry_delay_ms, &handle, d->reg_number);
        stringlist_free(&list);
    } else {
        result = UpnpapiAddDeviceEx(d->id.c_str(), d->reg_text.c_str(), extra, action_trampoline, d, d->retries,
                                    d->retry_delay_ms, &handle, d->reg_number);
    }
    if (result == UPNPAPI_OK) d->handle = handle;
    return result;
}

int32_t action_trampoline(void *context, UpnpapiDevice *handle, const char *field3, const char *field5,
                          const char *field6, const char *action, int argc, ActionArg *args) {
    auto *d = static_cast<UpnpkitDevice *>(context);
    if (action && std::strcmp(action, kDeviceDown) == 0) {
        // The library frees the handle once this returns; a replay may have
        // replaced it already, and then the device is up.
        std::unique_lock<std::shared_mutex> replace(d->handle_lock);
        if (d->handle == handle) {
            d->handle = nullptr;
            d->down = true;
        }
    }
    if (!d->action_func) return 0;
    {
        std::lock_guard<std::mutex> hold(d->callback_mutex);
        ++d->callbacks_running;
    }
    in_callback = d;
    changed_in_callback = false;
    int32_t result = d->action_func(d->app_context, d, field3, field5, field6, action, argc, args);
    // Unless the callback removed the device. The last touch of it is under
    // the lock a remover waits on.
    if (in_callback == d) {
        std::lock_guard<std::mutex> hold(d->callback_mutex);
        --d->callbacks_running;
        if (d->flush_held || changed_in_callback) d->wake.fire();
        d->flush_held = false;
        d->callback_ended.notify_all();
    }
    in_callback = nullptr;
    return result;
}

void changes_pending(UpnpkitDevice *device) {
    if (in_callback == device)
        changed_in_callback = true;
    else
        device->wake.fire();
}

int32_t info_trampoline(void *context, UpnpapiDevice * /*handle*/, const char *info) {
    auto *d = static_cast<UpnpkitDevice *>(context);
    UpnpkitInfoFunc f = d->info_func.load();
    return f ? f(d->app_context, d, info) : 1;
}

}  // namespace upnpkit

extern "C" {

int UpnpkitAddDevice(const char *device_id, const char *reg_text, const char *reg_extra, const char *const *reg_list,
                     uint32_t reg_number, UpnpkitActionFunc action_func, void *app_context, int32_t retries,
                     int32_t retry_delay_ms, UpnpkitDevice **device_out) {
    if (!device_id || !reg_text || !device_out) return UPNPAPI_ERR_PARAM;
    auto d = std::make_unique<UpnpkitDevice>();
    d->id = device_id;
    d->reg_text = reg_text;
    d->has_extra = reg_extra != nullptr;
    d->reg_extra = text_or_empty(reg_extra);
    if (reg_list) {
        d->reg_list.emplace();
        for (const char *const *text = reg_list; *text; ++text) d->reg_list->emplace_back(*text);
    }
    d->reg_number = reg_number;
    d->action_func = action_func;
    d->app_context = app_context;
    d->retries = retries;
    d->retry_delay_ms = retry_delay_ms;
    if (d->wake.fd() < 0) return UPNPAPI_ERR_RESOURCE;
    {
        std::unique_lock<std::shared_mutex> replace(d->handle_lock);
        if (int result = register_device(d.get()); result != UPNPAPI_OK) return result;
    }
    d->keeper = std::thread(keep, d.get());
    *device_out = d.release();
    return UPNPAPI_OK;
}

int UpnpkitRemoveDevice(UpnpkitDevice *device) {
    if (!device) return UPNPAPI_ERR_PARAM;
    if (device->keeper.get_id() == std::this_thread::get_id()) return UPNPAPI_ERR_FAILED;
    const bool from_its_callback = in_callback == device;
    if (from_its_callback) in_callback = nullptr;
    device->stopping = true;
    device->wake.fire();
    if (device->keeper.joinable()) device->keeper.join();
    int result = UPNPAPI_ERR_FAILED;
    {
        std::unique_lock<std::shared_mutex> replace(device->handle_lock);
        if (device->handle) result = UpnpapiRemoveDevice(device->handle);
        device->handle = nullptr;
    }
    if (!from_its_callback) {
        std::unique_lock<std::mutex> hold(device->callback_mutex);
        device->callback_ended.wait(hold, [device] { return device->callbacks_running == 0; });
    }
    delete device;
    return result;
}

int UpnpkitSetRestoredFunc(UpnpkitDevice *device, UpnpkitRestoredFunc restored_func) {
    if (!device) return UPNPAPI_ERR_PARAM;
    device->restored_func = restored_func;
    return UPNPAPI_OK;
}

int UpnpkitSetVar(UpnpkitDevice *device, const char *service, const char *variable, const char *value) {
    if (!device || !variable || !value) return UPNPAPI_ERR_PARAM;
    Request request(device);
    std::vector<KeptVariable> &vars = device->kept.variables;
    auto same = [&](const KeptVariable &v) {
        return v.name == variable && v.service_null == !service && v.service == text_or_empty(service);
    };
    auto kept = std::find_if(vars.begin(), vars.end(), same);
    if (kept != vars.end() && kept->value == value && device->handle) return UPNPAPI_OK;
    int result = device->with_handle([&](UpnpapiDevice *h) { return UpnpapiSetVar(h, service, variable, value); });
    if (worth_keeping(result)) keep_one(vars, KeptVariable{text_or_empty(service), !service, variable, value}, same);
    return result;
}

int UpnpkitSetInfo(UpnpkitDevice *device, const char *info) {
    if (!device || !info) return UPNPAPI_ERR_PARAM;
    Request request(device);
    int result = device->with_handle([&](UpnpapiDevice *h) { return UpnpapiSetInfo(h, info); });
    const char *equals = std::strchr(info, '=');
    if (equals && worth_keeping(result)) {
        const std::string key(info, equals + 1);
        keep_one(device->kept.infos, std::string(info), [&](const std::string &t) { return t.rfind(key, 0) == 0; });
    }
    return result;
}

int UpnpkitSetInfocbFunc(UpnpkitDevice *device, UpnpkitInfoFunc info_func) {
    if (!device) return UPNPAPI_ERR_PARAM;
    Request request(device);
    device->info_func = info_func;
    return device->with_handle(
        [&](UpnpapiDevice *h) { return UpnpapiSetInfocbFunc(h, info_func ? info_trampoline : nullptr); });
}

int UpnpkitSwitchActionSecure(UpnpkitDevice *device, const char *service, const char *action, int32_t secure) {
    if (!device || !action) return UPNPAPI_ERR_PARAM;
    Request request(device);
    int result =
        device->with_handle([&](UpnpapiDevice *h) { return UpnpapiSwitchActionSecure(h, service, action, secure); });
    if (worth_keeping(result))
        keep_one(device->kept.secure_actions, KeptSecureAction{text_or_empty(service), !service, action, secure},
                 [&](const KeptSecureAction &s) {
                     return s.action == action && s.service_null == !service && s.service == text_or_empty(service);
                 });
    return result;
}

int UpnpkitSwitchGenaEventSecure(UpnpkitDevice *device, const char *event_var, int32_t secure) {
    if (!device || !event_var) return UPNPAPI_ERR_PARAM;
    Request request(device);
    int result =
        device->with_handle([&](UpnpapiDevice *h) { return UpnpapiSwitchGenaEventSecure(h, event_var, secure); });
    if (worth_keeping(result))
        keep_one(device->kept.secure_events, KeptSecureEvent{event_var, secure},
                 [&](const KeptSecureEvent &s) { return s.variable == event_var; });
    return result;
}

int UpnpkitSetSecureParam(UpnpkitDevice *device, const char *user, const char *password) {
    if (!device || !user || !password) return UPNPAPI_ERR_PARAM;
    Request request(device);
    int result = device->with_handle([&](UpnpapiDevice *h) { return UpnpapiSetSecureParam(h, user, password); });
    if (worth_keeping(result)) device->kept.credentials = std::make_pair(std::string(user), std::string(password));
    return result;
}

int UpnpkitInitURLSupport(UpnpkitDevice *device, const char *user, const char *password, uint32_t flags) {
    if (!device) return UPNPAPI_ERR_PARAM;
    Request request(device);
    int result = device->with_handle([&](UpnpapiDevice *) { return UpnpapiInitURLSupport(user, password, flags); });
    KeptUrlSupport kept;
    if (user) kept.user = user;
    if (password) kept.password = password;
    kept.flags = flags;
    if (worth_keeping(result)) device->kept.url_support = kept;
    return result;
}

int UpnpkitSetDataForURL(UpnpkitDevice *device, const char *url_text, const void *data, uint32_t size, uint32_t flags) {
    if (!device || !url_text || (!data && size > 0)) return UPNPAPI_ERR_PARAM;
    Request request(device);
    int result =
        device->with_handle([&](UpnpapiDevice *) { return UpnpapiSetDataForURL(url_text, data, size, flags); });
    if (!worth_keeping(result)) return result;
    std::vector<KeptDocument> &docs = device->kept.documents;
    auto same = [&](const KeptDocument &doc) { return doc.url == url_text; };
    if (size == 0)
        docs.erase(std::remove_if(docs.begin(), docs.end(), same), docs.end());
    else
        keep_one(docs, KeptDocument{url_text, std::string(static_cast<const char *>(data), size), flags}, same);
    return result;
}

int UpnpkitPublish(UpnpkitDevice *device, const char *path, const char *address) {
    if (!device || !path || !address) return UPNPAPI_ERR_PARAM;
    Request request(device);
    device->kept.description = KeptDescription{path, address};
    return device->with_handle([&](UpnpapiDevice *h) { return upnpkit::publish_locked(h, *device->kept.description); });
}

}  // extern "C"
