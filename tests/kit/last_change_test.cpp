// The LastChange builder against the test daemon: what it stores for a new
// subscriber, what each event carries, how often it sends, and what does
// not fit.
#include "library_fixture.h"
#include "upnpkit.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace upnpapi_test {
namespace {

constexpr const char *kDevice = "kit-renderer";
constexpr const char *kRcs = "urn:upnp-org:serviceId:RenderingControl";
constexpr const char *kAvt = "urn:upnp-org:serviceId:AVTransport";
// The trailing space belongs to the head: events() cuts exactly this text off, so what is left
// starts at "<Event" and can be compared with a whole document.
const std::string kEventPrefix = std::string("event=") + kRcs + " LastChange ";

// Every test here gets one registered device without a callback, made after the base's set-up and
// removed before its tear-down. Builders hang on that device, so builder() may only be called from
// a test's body.
class KitLastChange : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        ASSERT_EQ(UpnpkitAddDevice(kDevice, "urn:schemas-upnp-org:device:MediaRenderer:1", nullptr, nullptr, 0, nullptr,
                                   nullptr, 0, 0, &device_),
                  UPNPAPI_OK);
    }
    void TearDown() override {
        // An assertion that fails in SetUp leaves device_ null, and gtest still runs TearDown. The
        // tests release no builder themselves; removing the device is their only clean-up.
        if (device_) UpnpkitRemoveDevice(device_);
        LibraryTest::TearDown();
    }

    // EXPECT rather than ASSERT, since gtest's fatal assertions need a function that returns void.
    // After a failure the test goes on with whatever lc holds, null if the call left it alone.
    UpnpkitLastChange *builder(const char *service, const char *ns) {
        UpnpkitLastChange *lc = nullptr;
        EXPECT_EQ(UpnpkitLastChangeNew(device_, service, ns, &lc), UPNPAPI_OK);
        return lc;
    }

    // The values stored as LastChange, in order.
    std::vector<std::string> stored() {
        std::vector<std::string> out;
        // Only the variable's name is compared, not the service, so a test that uses stored()
        // should keep to one builder.
        for (const Datagram &d : daemon().received())
            if (d.keyword == "SETVAR" && d.field(4) == "LastChange") out.push_back(d.field(5));
        return out;
    }
    // The events sent through the info text, without its head.
    std::vector<std::pair<Clock::time_point, std::string>> events(const std::string &prefix) {
        // The time of each datagram is kept with its text so that the moderation test can measure
        // gaps. rfind with position 0 is a "starts with" test; other info texts are passed over.
        std::vector<std::pair<Clock::time_point, std::string>> out;
        for (const Datagram &d : daemon().received())
            if (d.keyword == "SETINFOP" && d.field(3).rfind(prefix, 0) == 0)
                out.emplace_back(d.when, d.field(3).substr(prefix.size()));
        return out;
    }

    UpnpkitDevice *device_ = nullptr;
};

TEST_F(KitLastChange, StoresTheFullStateAndSendsOnlyTheChanges) {
    UpnpkitLastChange *lc = builder(kRcs, UPNPKIT_RCS_NAMESPACE);
    // The first change after a quiet spell goes out at once, by the keeper
    // or by the flush, whichever comes first; after it a long period leaves
    // every later send to the test's flushes.
    ASSERT_EQ(UpnpkitLastChangeSetModeration(lc, 60000), UPNPAPI_OK);
    ASSERT_EQ(UpnpkitLastChangeSet(lc, 0, "Volume", "Master", "30"), UPNPAPI_OK);
    ASSERT_EQ(UpnpkitLastChangeFlush(lc), UPNPAPI_OK);
    const std::string opening =
        "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/RCS/\">"
        "<InstanceID val=\"0\"><Volume channel=\"Master\" val=\"30\"/></InstanceID></Event>";

    // Volume 30 has already gone out, so the next event must leave it out while the stored state
    // still lists it. The two texts below differ in just that element.
    ASSERT_EQ(UpnpkitLastChangeSet(lc, 0, "Mute", "Master", "0"), UPNPAPI_OK);
    ASSERT_EQ(UpnpkitLastChangeSet(lc, 1, "Volume", "Master", "5"), UPNPAPI_OK);
    ASSERT_EQ(UpnpkitLastChangeFlush(lc), UPNPAPI_OK);
    // The full state keeps one InstanceID element for each instance, and inside it the values in
    // the order in which they were first set.
    const std::string first =
        "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/RCS/\">"
        "<InstanceID val=\"0\"><Volume channel=\"Master\" val=\"30\"/><Mute channel=\"Master\" val=\"0\"/></InstanceID>"
        "<InstanceID val=\"1\"><Volume channel=\"Master\" val=\"5\"/></InstanceID></Event>";
    const std::string first_changes =
        "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/RCS/\">"
        "<InstanceID val=\"0\"><Mute channel=\"Master\" val=\"0\"/></InstanceID>"
        "<InstanceID val=\"1\"><Volume channel=\"Master\" val=\"5\"/></InstanceID></Event>";

    // A value equal to the state's is no change; the latest of two wins.
    ASSERT_EQ(UpnpkitLastChangeSet(lc, 0, "Mute", "Master", "0"), UPNPAPI_OK);
    // 40 is overwritten before the flush and must appear nowhere: neither in the stored state nor
    // in an event.
    ASSERT_EQ(UpnpkitLastChangeSet(lc, 0, "Volume", "Master", "40"), UPNPAPI_OK);
    ASSERT_EQ(UpnpkitLastChangeSet(lc, 0, "Volume", "Master", "31"), UPNPAPI_OK);
    // A null channel means an element without a channel attribute. The value holds an ampersand
    // and a newline to show the escaping: they come out as &amp; and &#10;, since a raw newline in
    // an attribute would be read back as a space.
    ASSERT_EQ(UpnpkitLastChangeSet(lc, 0, "PresetNameList", nullptr, "FactoryDefaults,R&B\n"), UPNPAPI_OK);
    ASSERT_EQ(UpnpkitLastChangeFlush(lc), UPNPAPI_OK);
    // Volume changed in this round but keeps its place before Mute: a new value replaces the old
    // one where it stands, and only a new name is appended.
    const std::string second_full =
        "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/RCS/\">"
        "<InstanceID val=\"0\"><Volume channel=\"Master\" val=\"31\"/><Mute channel=\"Master\" val=\"0\"/>"
        "<PresetNameList val=\"FactoryDefaults,R&amp;B&#10;\"/></InstanceID>"
        "<InstanceID val=\"1\"><Volume channel=\"Master\" val=\"5\"/></InstanceID></Event>";
    const std::string second_changes =
        "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/RCS/\">"
        "<InstanceID val=\"0\"><Volume channel=\"Master\" val=\"31\"/>"
        "<PresetNameList val=\"FactoryDefaults,R&amp;B&#10;\"/></InstanceID></Event>";
    // Nothing pending: nothing sent.
    ASSERT_EQ(UpnpkitLastChangeFlush(lc), UPNPAPI_OK);

    // Four flushes, three stores and three events: the last flush had nothing to send.
    EXPECT_EQ(stored(), (std::vector<std::string>{opening, first, second_full}));
    auto sent = events(kEventPrefix);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].second, opening);
    EXPECT_EQ(sent[1].second, first_changes);
    EXPECT_EQ(sent[2].second, second_changes);
    // The builder's own copy must agree with the text last stored at the daemon.
    std::vector<char> state(4096);
    ASSERT_EQ(UpnpkitLastChangeState(lc, state.data(), static_cast<uint32_t>(state.size()), nullptr), UPNPAPI_OK);
    EXPECT_EQ(std::string(state.data()), second_full);
}

TEST_F(KitLastChange, ManyChangesBecomeFewEventsAndTheLatestWins) {
    UpnpkitLastChange *lc = builder(kRcs, UPNPKIT_RCS_NAMESPACE);
    const auto start = Clock::now();
    // A hundred changes at least 10 ms apart take a second or more, which spans several periods of
    // the default moderation, 200 ms as the limits below have it.
    for (int volume = 1; volume <= 100; ++volume) {
        ASSERT_EQ(UpnpkitLastChangeSet(lc, 0, "Volume", "Master", std::to_string(volume).c_str()), UPNPAPI_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto took = Clock::now() - start;
    const std::string last = "<Volume channel=\"Master\" val=\"100\"/>";
    ASSERT_TRUE(daemon().wait_for(
        [&](const Datagram &d) { return d.keyword == "SETINFOP" && d.field(3).find(last) != std::string::npos; },
        std::chrono::seconds(2)))
        << "the final value never went out";
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // nothing more may follow

    auto sent = events(kEventPrefix);
    // With took at 1000 ms, periods is 5 and at most 7 events may go out: one at once, one for
    // each period, and one for what is still pending when the loop ends.
    const auto periods = std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 200;
    EXPECT_GE(sent.size(), 2u);
    EXPECT_LE(sent.size(), static_cast<std::size_t>(periods + 2)) << "not moderated";
    // 10 ms of slack below the period, because the times compared are those noted for the
    // datagrams, not those at which the builder sent them.
    for (std::size_t i = 1; i < sent.size(); ++i)
        EXPECT_GE(sent[i].first - sent[i - 1].first, std::chrono::milliseconds(190)) << "event " << i;
    EXPECT_NE(sent.back().second.find(last), std::string::npos);
    EXPECT_NE(stored().back().find(last), std::string::npos);
    // The first change after a quiet time goes out at once.
    EXPECT_LT(sent.front().first - start, std::chrono::milliseconds(150));
}

TEST_F(KitLastChange, AZeroPeriodSendsEachChange) {
    UpnpkitLastChange *lc = builder(kRcs, UPNPKIT_RCS_NAMESPACE);
    ASSERT_EQ(UpnpkitLastChangeSetModeration(lc, 0), UPNPAPI_OK);
    for (int volume = 1; volume <= 5; ++volume) {
        ASSERT_EQ(UpnpkitLastChangeSet(lc, 0, "Volume", "Master", std::to_string(volume).c_str()), UPNPAPI_OK);
        // Waiting for each value before setting the next keeps two changes from merging, so
        // exactly five events must result. Volumes start at 1 because val="0" would also match the
        // InstanceID.
        ASSERT_TRUE(daemon().wait_for(
            [&](const Datagram &d) {
                return d.keyword == "SETINFOP" &&
                       d.field(3).find("val=\"" + std::to_string(volume) + "\"") != std::string::npos;
            },
            std::chrono::seconds(2)))
            << volume;
    }
    EXPECT_EQ(events(kEventPrefix).size(), 5u);
}

// What one action changes goes out as one event once its callback returns,
// however long the callback takes between its changes.
TEST(KitLastChangeInAction, AnActionsChangesAreOneEvent) {
    // Made before the daemon and asked after the inner block has destroyed it, so the daemon's own
    // resources do not count as leaks.
    LeakCheck leaks;
    {
        TestDaemon daemon;
        ASSERT_EQ(UpnpapiInit("utest"), UPNPAPI_OK);
        // The builders need the device, and the device needs the callback's context first. So the
        // context is registered empty and filled afterwards; the action is sent only once both
        // builders are in place.
        struct Context {
            UpnpkitLastChange *lc = nullptr;
            UpnpkitLastChange *other = nullptr;
        } context;
        auto on_action = [](void *c, UpnpkitDevice *, const char *, const char *, const char *, const char *, int,
                            ActionArg *) -> int32_t {
            auto *ctx = static_cast<Context *>(c);
            // This value is replaced before the callback returns, so seeing TRANSITIONING in the
            // event would mean that a change escaped early.
            UpnpkitLastChangeSet(ctx->lc, 0, "TransportState", nullptr, "TRANSITIONING");
            // Another thread's change wakes the keeper in the middle of the
            // action: it must still hold this action's changes back.
            std::thread([ctx] { UpnpkitLastChangeSet(ctx->other, 0, "Volume", "Master", "5"); }).join();
            // Time for the woken keeper to send too soon, if it were going to.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            UpnpkitLastChangeSet(ctx->lc, 0, "TransportState", nullptr, "STOPPED");
            UpnpkitLastChangeSet(ctx->lc, 0, "AVTransportURI", nullptr, "http://127.0.0.1/a.mp3");
            return 0;
        };
        UpnpkitDevice *device = nullptr;
        ASSERT_EQ(UpnpkitAddDevice(kDevice, "reg", nullptr, nullptr, 0, on_action, &context, 0, 0, &device),
                  UPNPAPI_OK);
        ASSERT_EQ(UpnpkitLastChangeNew(device, kAvt, UPNPKIT_AVT_NAMESPACE, &context.lc), UPNPAPI_OK);
        ASSERT_EQ(UpnpkitLastChangeNew(device, kRcs, UPNPKIT_RCS_NAMESPACE, &context.other), UPNPAPI_OK);
        ASSERT_EQ(daemon.send_action("utest", kDevice, "7", "SetAVTransportURI"), 0);
        auto transport = [](const Datagram &d) {
            return d.keyword == "SETINFOP" && d.field(3).rfind(std::string("event=") + kAvt, 0) == 0;
        };
        auto event = daemon.wait_for(transport, std::chrono::seconds(2));
        ASSERT_TRUE(event);
        // A second event would come after the first, so the count is taken only after a wait
        // longer than the default period.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(daemon.count_if(transport), 1u);
        EXPECT_EQ(event->field(3), std::string("event=") + kAvt +
                                       " LastChange <Event xmlns=\"" UPNPKIT_AVT_NAMESPACE
                                       "\"><InstanceID val=\"0\"><TransportState val=\"STOPPED\"/>"
                                       "<AVTransportURI val=\"http://127.0.0.1/a.mp3\"/></InstanceID></Event>");
        UpnpkitRemoveDevice(device);
        UpnpapiDeinit();
    }
    leaks.expect_clean();
}

// The longest metadata that fits: the GETVAR answer of the stored state,
// with a sequence number of ten digits, fills the datagram exactly.
TEST_F(KitLastChange, AChangeThatDoesNotFitIsRefusedWholeAndTheLargestOneIsSentWhole) {
    UpnpkitLastChange *lc = builder(kAvt, UPNPKIT_AVT_NAMESPACE);
    ASSERT_EQ(UpnpkitLastChangeSet(lc, 0, "TransportState", nullptr, "STOPPED"), UPNPAPI_OK);
    // Colons count twice and '<' takes four characters once escaped; the
    // plain tail makes each step one character.
    auto metadata = [](std::size_t n) { return "<dc:title>R&B</dc:title>\n" + std::string(n, 'a'); };
    // The search keeps low accepted and high refused. The span of 8192 halves to 1 in 13 steps,
    // starting at 4096. A refused try leaves the state alone, so it ends up holding the text for
    // low.
    std::size_t low = 0, high = 8192;  // low fits, high does not
    while (high - low > 1) {
        std::size_t mid = (low + high) / 2;
        int result = UpnpkitLastChangeSet(lc, 0, "AVTransportURIMetaData", nullptr, metadata(mid).c_str());
        ASSERT_TRUE(result == UPNPAPI_OK || result == UPNPAPI_ERR_TOO_LONG) << result;
        (result == UPNPAPI_OK ? low : high) = mid;
    }
    // Guards against a search driven down by refusals that have nothing to do with the datagram's
    // size.
    ASSERT_GT(low, 7000u);
    ASSERT_EQ(UpnpkitLastChangeSet(lc, 0, "AVTransportURIMetaData", nullptr, metadata(low).c_str()), UPNPAPI_OK);
    ASSERT_EQ(UpnpkitLastChangeFlush(lc), UPNPAPI_OK);
    // The last SETVAR supplies the identifiers in their raw, escaped form, which is what counts
    // towards the datagram's length.
    Datagram setvar;
    for (const Datagram &d : daemon().received())
        if (d.keyword == "SETVAR") setvar = d;
    const std::vector<std::string> all = stored();
    // Refers into all, so it still names the earlier state when stored() is called again below.
    const std::string &full = all.back();
    EXPECT_NE(full.find("val=\"" + std::string("&lt;dc")), std::string::npos);
    // The full state goes out as one event too (a replay sends it so),
    // also with a ten-digit sequence number.
    const std::string info = "SETINFOP:" + setvar.raw_field(1) +
                             ":1234567890:" + quote(std::string("event=") + kAvt + " LastChange " + full);
    const std::string answer = "GETVAR_RESP:" + setvar.raw_field(1) + ":1234567890:0:" + setvar.raw_field(3) + ":" +
                               setvar.raw_field(4) + ":" + quote(full);
    EXPECT_LE(answer.size(), 8190u);
    EXPECT_LE(info.size(), 8190u);
    // One more 'a' lengthens both texts by one character, so the longer of them can meet the limit
    // exactly.
    EXPECT_EQ(std::max(answer.size(), info.size()), 8190u) << "the room is not used to the last character";

    // One more character: refused, and the state keeps the earlier value.
    EXPECT_EQ(UpnpkitLastChangeSet(lc, 0, "AVTransportURIMetaData", nullptr, metadata(low + 1).c_str()),
              UPNPAPI_ERR_TOO_LONG);
    // STOPPED and PLAYING both have seven letters, so this change fits even into a full datagram,
    // and the size compared below must stay the same. A cut or half-applied metadata value would
    // alter it.
    ASSERT_EQ(UpnpkitLastChangeSet(lc, 0, "TransportState", nullptr, "PLAYING"), UPNPAPI_OK);
    ASSERT_EQ(UpnpkitLastChangeFlush(lc), UPNPAPI_OK);
    const std::string after = stored().back();
    EXPECT_EQ(after.size(), full.size() + std::string("PLAYING").size() - std::string("STOPPED").size());
    EXPECT_NE(after.find("PLAYING"), std::string::npos);
}

TEST_F(KitLastChange, UnusableChangesAreRefused) {
    UpnpkitLastChange *lc = builder(kRcs, UPNPKIT_RCS_NAMESPACE);
    // The name becomes an XML element name, so a space, a '<' or an empty name cannot be used. A
    // null channel is allowed, a null value is not.
    EXPECT_EQ(UpnpkitLastChangeSet(lc, 0, "Vol ume", nullptr, "1"), UPNPAPI_ERR_PARAM);
    EXPECT_EQ(UpnpkitLastChangeSet(lc, 0, "<x", nullptr, "1"), UPNPAPI_ERR_PARAM);
    EXPECT_EQ(UpnpkitLastChangeSet(lc, 0, "", nullptr, "1"), UPNPAPI_ERR_PARAM);
    EXPECT_EQ(UpnpkitLastChangeSet(lc, 0, "Volume", nullptr, nullptr), UPNPAPI_ERR_PARAM);
    UpnpkitLastChange *other = nullptr;
    // In the event's text a space separates the service from the variable, so a service may not
    // contain one.
    EXPECT_EQ(UpnpkitLastChangeNew(device_, "two words", UPNPKIT_RCS_NAMESPACE, &other), UPNPAPI_ERR_PARAM);
}

}  // namespace
}  // namespace upnpapi_test
