/*
 * Turns a fetched device description into live GUPnP objects on each network context and takes
 * them down again. create() writes the files, starts a root device per context, connects the
 * services' signals and then has GUPnP introspect the services; the last answer makes the device
 * available and runs `ready`. Actions and variable queries come back through a Slot, which leads
 * to the current hooks, while notify() sends values the other way. The paths, CONFIGID and search
 * answers in Network are shared with other devices, so the destructor gives back what this one
 * added.
 */
#include "offered_device.h"

#include <filesystem>
#include <fstream>
#include <libgupnp/gupnp.h>
#include <libxml/parser.h>

namespace upnpd_host {

namespace fs = std::filesystem;

// The C callbacks GUPnP and GIO call. They sit in a struct so that one friend declaration opens
// OfferedDevice's private members to them.
struct OfferedDeviceCallbacks {
    static void action(GUPnPService *, GUPnPServiceAction *action, gpointer data) {
        auto *slot = static_cast<OfferedDevice::Slot *>(data);
        // The hooks are looked up at the time of the call, so set_hooks() takes effect without
        // connecting the signals again.
        slot->owner->hooks_->action_invoked(slot->index, action);
    }

    static void introspected(GObject *source, GAsyncResult *result, gpointer data) {
        GError *err = nullptr;
        GUPnPServiceIntrospection *i = gupnp_service_info_introspect_finish(GUPNP_SERVICE_INFO(source), result, &err);
        // The destructor cancels what is still running, and the callback may arrive after the
        // device is gone, so on cancellation `data` is not touched. Other failures still count as
        // an answer; otherwise the counter would not reach zero and the device would stay
        // unannounced.
        bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        g_clear_error(&err);
        if (i) g_object_unref(i);
        if (!cancelled) static_cast<OfferedDevice *>(data)->introspected();
    }

    // The signature of GUPnP's query-variable signal.
    static void query(GUPnPService *, char *variable, GValue *value, gpointer data) {  // NOLINT(readability-non-const-parameter)
        auto *slot = static_cast<OfferedDevice::Slot *>(data);
        auto v = slot->owner->hooks_->reported_value(slot->index, variable ? variable : "");
        // Returning with `value` uninitialised is what leaves the variable out.
        if (!v) return;
        g_value_init(value, G_TYPE_STRING);
        g_value_set_string(value, v->c_str());
    }
};

namespace {

// A withdrawn service's paths, given back once its GUPnP object is gone.
struct Lingering {
    ServedPaths *paths;
    std::string control, event;
};

// Runs when the service object goes, possibly long after its OfferedDevice, and frees the record
// that take_down() made.
void lingering_gone(gpointer data, GObject *) {
    auto *l = static_cast<Lingering *>(data);
    l->paths->gone(l->control);
    l->paths->gone(l->event);
    delete l;
}

// A folder that cannot be created shows up as a failed open. The flush brings out write errors,
// such as a full disk, before the result is taken.
bool write_file(const fs::path &path, const std::string &text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

// Every service of the device and its embedded devices, with a reference each.
// As deep as the description, which description.cpp bounds.
void collect_services(GUPnPDeviceInfo *device, std::vector<GUPnPServiceInfo *> &out) {  // NOLINT(misc-no-recursion)
    // The list's references to services move into `out` and become the caller's. Those to embedded
    // devices are dropped once their services are collected; g_list_free frees just the list
    // nodes.
    GList *services = gupnp_device_info_list_services(device);
    for (GList *l = services; l; l = l->next) out.push_back(GUPNP_SERVICE_INFO(l->data));
    g_list_free(services);
    GList *devices = gupnp_device_info_list_devices(device);
    for (GList *l = devices; l; l = l->next) {
        collect_services(GUPNP_DEVICE_INFO(l->data), out);
        g_object_unref(l->data);
    }
    g_list_free(devices);
}

}  // namespace

OfferedDevice::OfferedDevice(Network &network, unsigned prefix, FetchedDevice fetched, ServiceHooks &hooks)
    : network_(network), prefix_(prefix), fetched_(std::move(fetched)), hooks_(&hooks) {}

// Returns null with `error` set on failure. The half-made device is then destroyed by its own
// destructor, which undoes the steps that were reached.
std::unique_ptr<OfferedDevice> OfferedDevice::create(Network &network, unsigned prefix, FetchedDevice fetched,
                                                     ServiceHooks &hooks, std::function<void()> ready,
                                                     std::string &error) {
    std::unique_ptr<OfferedDevice> d(new OfferedDevice(network, prefix, std::move(fetched), hooks));
    std::size_t n = d->fetched_.description.services.size();
    // A service object still held elsewhere would, on its end, remove the server handlers of these
    // paths, the new offer's included. So the check comes before anything is written or started.
    for (std::size_t i = 0; i < n; ++i)
        if (network.paths.lingering(d->control_path(i)) || network.paths.lingering(d->event_path(i))) {
            error = "the device's previous offer is still being taken down; offer it again in a moment";
            return nullptr;
        }
    // The signal handlers keep raw Slot pointers, so each Slot has a heap address of its own and
    // exists before attach_services() connects anything.
    for (std::size_t i = 0; i < n; ++i) d->slots_.push_back(std::make_unique<Slot>(Slot{d.get(), i}));
    if (!d->write_files(error)) return nullptr;
    for (NetworkContext &c : network.contexts) {
        // The offer joins the list before it is started, so that the destructor also takes down
        // one that fails halfway.
        d->offers_.push_back(Offer{&c, nullptr, {}, {}, {}});
        if (!d->start(d->offers_.back(), error) || !d->attach_services(d->offers_.back(), error)) return nullptr;
    }
    for (std::size_t i = 0; i < n; ++i) network.paths.add(d->control_path(i), d->event_path(i));
    // Tells the destructor that paths and config were added; a create() that failed earlier must
    // not remove them.
    d->paths_added_ = true;
    network.config.add(prefix, d->fetched_);
    d->set_config_id();
    d->ready_ = std::move(ready);
    d->cancellable_ = g_cancellable_new();
    // One answer is awaited per service and context: 3 services on 2 contexts make 6. The count is
    // set before the first request goes out.
    d->introspecting_ = n * d->offers_.size();
    for (Offer &o : d->offers_)
        for (GUPnPService *s : o.services)
            gupnp_service_info_introspect_async(GUPNP_SERVICE_INFO(s), d->cancellable_,
                                                OfferedDeviceCallbacks::introspected, d.get());
    // A device without services gets no answer to wait for, so one is simulated from the idle
    // source.
    if (d->introspecting_ == 0) {
        // Not before create() returns: `ready` may use the new device.
        d->introspecting_ = 1;
        d->idle_ = g_idle_add(
            [](gpointer self) {
                // Cleared first, as this source ends by itself and the destructor must not remove
                // it again.
                static_cast<OfferedDevice *>(self)->idle_ = 0;
                static_cast<OfferedDevice *>(self)->introspected();
                return G_SOURCE_REMOVE;
            },
            d.get());
    }
    return d;
}

// Counts down the answers, and the last one announces the device. `announced_` is set before
// `ready_` runs, so ready() is already true inside it.
void OfferedDevice::introspected() {
    if (--introspecting_ > 0) return;
    for (Offer &o : offers_) {
        gupnp_root_device_set_available(o.root, TRUE);
        network_.answers.add(o.root);
    }
    announced_ = true;
    if (ready_) ready_();
}

// Compares the texts byte by byte and the SCPDs by position, so the same SCPDs in another order
// count as a different device.
bool OfferedDevice::offers(const FetchedDevice &fetched) const {
    if (fetched.description.xml != fetched_.description.xml || fetched.scpds.size() != fetched_.scpds.size())
        return false;
    for (std::size_t i = 0; i < fetched.scpds.size(); ++i)
        if (fetched.scpds[i].xml != fetched_.scpds[i].xml) return false;
    return true;
}

// The value is made from the devices of the whole Network, so it is set on every context whenever
// one is added or removed.
void OfferedDevice::set_config_id() {
    for (NetworkContext &c : network_.contexts)
        gssdp_client_set_config_id(GSSDP_CLIENT(c.context), network_.config.value());
}

bool OfferedDevice::write_files(std::string &error) {
    // With prefix 3 the description goes to d3/description.xml. The SCPD at index i belongs to the
    // service at index i and goes to that service's own folder.
    fs::path dir = fs::path(network_.folder) / ("d" + std::to_string(prefix_));
    bool ok = write_file(dir / "description.xml", fetched_.description.xml);
    for (std::size_t i = 0; ok && i < fetched_.scpds.size(); ++i)
        ok = write_file(fs::path(network_.folder) / fetched_.description.services[i].local_dir / "scpd.xml",
                        fetched_.scpds[i].xml);
    if (!ok) error = "the description cannot be written to " + dir.string();
    return ok;
}

bool OfferedDevice::start(Offer &offer, std::string &error) {
    GError *err = nullptr;
    const std::string &xml = fetched_.description.xml;
    // XML_PARSE_NONET keeps libxml2 from fetching anything over the network while parsing.
    xmlDoc *parsed = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET);
    if (!parsed) {
        error = "the rewritten description cannot be read back";
        return false;
    }
    GUPnPXMLDoc *doc = gupnp_xml_doc_new(parsed);
    // The folder is served at "/" by the newest root device; GUPnP keeps a
    // record per hosting, so the earlier one is taken back first.
    GUPnPContext *context = offer.on->context;
    if (offer.on->folder_hosted) gupnp_context_unhost_path(context, "");
    std::string path = (fs::path(network_.folder) / ("d" + std::to_string(prefix_)) / "description.xml").string();
    offer.root = gupnp_root_device_new_full(context, gupnp_resource_factory_get_default(), doc, path.c_str(),
                                            network_.folder.c_str(), &err);
    g_object_unref(doc);
    // Records for the next start() on this context whether there is a hosting to take back. After
    // a failure there is none, since the earlier one was already removed.
    offer.on->folder_hosted = offer.root != nullptr;
    if (!offer.root) {
        error = std::string("GUPnP refused the device: ") + (err ? err->message : "?");
        g_clear_error(&err);
        return false;
    }
    offer.location = gupnp_device_info_get_location(GUPNP_DEVICE_INFO(offer.root));
    GUri *uri = g_uri_parse(offer.location.c_str(), G_URI_FLAGS_NONE, nullptr);
    // Kept because take_down() has to unhost this path. It stays empty when the location cannot be
    // parsed, and the unhosting is then skipped.
    offer.hosted_path = uri ? g_uri_get_path(uri) : "";
    if (uri) g_uri_unref(uri);
    return true;
}

bool OfferedDevice::attach_services(Offer &offer, std::string &error) {
    std::vector<GUPnPServiceInfo *> found;
    collect_services(GUPNP_DEVICE_INFO(offer.root), found);
    offer.services.assign(fetched_.description.services.size(), nullptr);
    for (GUPnPServiceInfo *info : found) {
        char *id = gupnp_service_info_get_id(info);
        auto index = service_index(id ? id : "");
        g_free(id);
        // Drops a service whose id is not in the description, a second one with the same id, and
        // an object that is not a GUPnPService. The reference of a kept service stays in
        // offer.services until take_down().
        if (!index || offer.services[*index] || !GUPNP_IS_SERVICE(info)) {
            g_object_unref(info);
            continue;
        }
        offer.services[*index] = GUPNP_SERVICE(info);
        Slot *slot = slots_[*index].get();
        for (const ScpdAction &a : fetched_.scpds[*index].actions) {
            // The action name is the signal's detail, so an action called Play connects to
            // action-invoked::Play and the handler runs for that action alone.
            std::string signal = "action-invoked::" + a.name;
            g_signal_connect(info, signal.c_str(), G_CALLBACK(OfferedDeviceCallbacks::action), slot);
        }
        g_signal_connect(info, "query-variable", G_CALLBACK(OfferedDeviceCallbacks::query), slot);
    }
    // An empty place means a described service that GUPnP did not produce; the whole device is
    // refused rather than offered in part.
    for (std::size_t i = 0; i < offer.services.size(); ++i)
        if (!offer.services[i]) {
            error = "GUPnP did not offer the service " + fetched_.description.services[i].id;
            return false;
        }
    return true;
}

std::string OfferedDevice::control_path(std::size_t service) const {
    return "/" + fetched_.description.services[service].local_dir + "/control";
}

std::string OfferedDevice::event_path(std::size_t service) const {
    return "/" + fetched_.description.services[service].local_dir + "/event";
}

void OfferedDevice::take_down(Offer &offer) {
    for (std::size_t i = 0; i < offer.services.size(); ++i) {
        GUPnPService *s = offer.services[i];
        if (!s) continue;
        // The handlers point to Slots that die with this object, while the service may live on, so
        // they are disconnected first.
        g_signal_handlers_disconnect_matched(s, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(OfferedDeviceCallbacks::action), nullptr);
        g_signal_handlers_disconnect_matched(s, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(OfferedDeviceCallbacks::query), nullptr);
        // Its server handlers go when the object does, by path: until then
        // a new offer of the same paths would lose its own.
        if (G_OBJECT(s)->ref_count > 1) {
            // Keeps copies of the paths, because this object will be gone when the weak reference
            // fires. The ServedPaths it points to must still exist then.
            auto *l = new Lingering{&network_.paths, control_path(i), event_path(i)};
            network_.paths.linger(l->control);
            network_.paths.linger(l->event);
            g_object_weak_ref(G_OBJECT(s), lingering_gone, l);
        }
        g_object_unref(s);
    }
    if (!offer.hosted_path.empty()) gupnp_context_unhost_path(offer.on->context, offer.hosted_path.c_str());
    // Disposed while still available, the root device's resource group sends
    // every byebye at once.
    network_.answers.remove(offer.root);
    if (offer.root) g_object_unref(offer.root);
}

// Pending callbacks are stopped first, as they would use this object. The GUPnP objects go before
// the files they serve are deleted.
OfferedDevice::~OfferedDevice() {
    if (idle_) g_source_remove(idle_);
    if (cancellable_) {
        g_cancellable_cancel(cancellable_);
        g_object_unref(cancellable_);
    }
    if (paths_added_) {
        for (std::size_t i = 0; i < fetched_.description.services.size(); ++i)
            network_.paths.remove(control_path(i), event_path(i));
        // The CONFIGID without this device is set before take_down() releases the root devices.
        network_.config.remove(prefix_);
        set_config_id();
    }
    for (Offer &o : offers_) take_down(o);
    std::error_code ec;
    fs::remove_all(fs::path(network_.folder) / ("d" + std::to_string(prefix_)), ec);
    // The SCPDs' folders, and their devices' once empty.
    for (const ServiceDescription &s : fetched_.description.services) {
        fs::path dir = fs::path(network_.folder) / s.local_dir;
        fs::remove_all(dir, ec);
        // Not recursive: it fails while another service's folder is still inside, and that error
        // is ignored.
        fs::remove(dir.parent_path(), ec);
    }
}

std::optional<std::size_t> OfferedDevice::service_index(const std::string &service_id) const {
    const auto &services = fetched_.description.services;
    for (std::size_t i = 0; i < services.size(); ++i)
        if (services[i].id == service_id) return i;
    return std::nullopt;
}

// One value serves all contexts. An index out of range sends nothing, and `v` is released here
// after the last send.
void OfferedDevice::notify(std::size_t service, const std::string &variable, const std::string &value) {
    GValue v = G_VALUE_INIT;
    g_value_init(&v, G_TYPE_STRING);
    g_value_set_string(&v, value.c_str());
    for (Offer &o : offers_)
        if (service < o.services.size() && o.services[service])
            gupnp_service_notify_value(o.services[service], variable.c_str(), &v);
    g_value_unset(&v);
}

}  // namespace upnpd_host
