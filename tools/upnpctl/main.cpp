// upnpctl: drives upnpd-sim from the shell or a script.
#include "command_channel.h"
#include "command_client.h"
#include "json.h"
#include "wire.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using mirqtools::json::Value;
namespace errors = mirqtools::errors;

// The text repeats by hand what the code below holds: the numbers of Exit, the default and the
// range of Options, and the commands of kCommands. A change to one of those has to be made here
// too.
constexpr const char *kUsage =
    "usage: upnpctl [options] COMMAND [ARGUMENTS]\n"
    "Talks to a running upnpd-sim.\n"
    "\n"
    "commands:\n"
    "  list                               devices with their registration data and variables\n"
    "  action DEVICE ACTION [NAME=VALUE]  invoke an action; prints the application's result\n"
    "  info DEVICE TEXT                   send an info text to the device\n"
    "  auth DEVICE USER PASSWORD          send web server credentials to the device\n"
    "  getvar DEVICE [SERVICE] VARIABLE   print a variable the device has set\n"
    "  down DEVICE                        take the device down\n"
    "  events [SINCE]                     the simulator's recent events (from number SINCE on)\n"
    "  help                               this text\n"
    "\n"
    "options:\n"
    "  --json            print the simulator's answer as one JSON object\n"
    "  --app NAME        the application of DEVICE, when several have one of that name\n"
    "  --service ID      the serviceId an action goes to (field 6, as upnpd-host sends it), for\n"
    "                    devices whose services have actions of one name\n"
    "  --timeout MS      how long to wait for the application (default 5000)\n"
    "  --socket PATH     the simulator's command socket (default /var/tmp/upnpd-sim.cmd)\n"
    "  --version         print the version and end\n"
    "  --                end of options\n"
    "\n"
    "exit status: 0 done; 1 the application answered with a non-zero code;\n"
    "2 usage error; 3 no simulator; 4 unknown device or variable, or a device\n"
    "name that several applications have (choose one with --app);\n"
    "5 the application did not answer in time; 6 any other refusal.\n";

// Scripts read these numbers, so they stay fixed. Inside the program kOk from parse_options() and
// build_request() means "go on", while any other value ends main() with that status.
enum Exit { kOk = 0, kNonZeroResult = 1, kUsageError = 2, kNoSimulator = 3, kNotFound = 4, kTimeout = 5, kRefused = 6 };

// words.front() is the command. main() checks that there is one before build_request() and
// print_answer() rely on it.
struct Options {
    bool json = false;
    bool version = false;
    std::string app;
    std::string service;  // of an action: the serviceId field 6 carries
    // parse_options() keeps this within 1 to 60000, so the 2000 that main() adds cannot overflow
    // an int.
    int timeout_ms = 5000;
    std::string socket = mirqtools::kDefaultCommandSocket;
    std::vector<std::string> words;  // the command and its arguments
};

// Hands back the status so that a caller can report and leave in one return statement.
int usage_error(const std::string &message) {
    std::fprintf(stderr, "upnpctl: %s (see upnpctl --help)\n", message.c_str());
    return kUsageError;
}

// Fills `o`; returns kOk or the exit status of a usage error.
int parse_options(int argc, char **argv, Options &o) {
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Only a double dash starts an option, so "-5" or "-" is an ordinary word. Options and
        // words may be mixed: "list --json" and "--json list" give the same result.
        if (options_done || arg.size() < 2 || arg.substr(0, 2) != "--") {
            o.words.emplace_back(arg);
            continue;
        }
        // Only the first "--" is dropped. Later ones, and words such as "--x=1", are then kept as
        // arguments, because options_done is tested before this.
        if (arg == "--") {
            options_done = true;
        } else if (arg == "--json") {
            o.json = true;
        } else if (arg == "--help") {
            // Replaces the words read so far, so "action X --help" prints the help instead of
            // complaining about X. What follows on the command line is not looked at.
            o.words.assign({"help"});
            return kOk;
        } else if (arg == "--version") {
            o.version = true;
            return kOk;
        } else if (arg == "--app" || arg == "--service" || arg == "--timeout" || arg == "--socket") {
            if (i + 1 >= argc) return usage_error(std::string(arg) + " needs a value");
            // The next word is taken whatever it looks like: "--app --json" names an application
            // "--json" and does not switch on JSON output.
            std::string value = argv[++i];
            if (arg == "--app") {
                o.app = value;
            } else if (arg == "--service") {
                o.service = value;
            } else if (arg == "--socket") {
                o.socket = value;
            } else {
                // parse_u32() takes digits only, so "-1", "5s" and an empty value fail here, as do
                // 0 and 60001 by the range. After that the cast to int keeps the value.
                auto ms = mirqtools::wire::parse_u32(value);
                if (!ms || *ms < 1 || *ms > 60000)
                    return usage_error("--timeout takes milliseconds from 1 to 60000, not " +
                                       mirqtools::wire::show(value, 30));
                o.timeout_ms = static_cast<int>(*ms);
            }
        } else {
            return usage_error("unknown option " + mirqtools::wire::show(arg, 40));
        }
    }
    return kOk;
}

// Both limits are inclusive and count the words after the command, not the command itself.
struct CommandForm {
    const char *name;
    std::size_t min_args, max_args;
};

// SIZE_MAX leaves the NAME=VALUE pairs of an action unlimited in number. "help" is absent because
// main() answers it before a request is built. A new command needs a row here, and a branch in
// build_request() if it has arguments of its own.
constexpr CommandForm kCommands[] = {
    {"list", 0, 0},   {"action", 2, SIZE_MAX}, {"info", 2, 2},   {"auth", 3, 3},
    {"getvar", 2, 3}, {"down", 1, 1},          {"events", 0, 1},
};

// Builds the simulator request of the command line, or gives a usage error.
int build_request(const Options &o, Value &request) {
    const std::string &command = o.words.front();
    const CommandForm *form = nullptr;
    for (const CommandForm &c : kCommands)
        if (command == c.name) form = &c;
    if (!form) return usage_error("unknown command " + mirqtools::wire::show(command, 40));
    std::vector<std::string> args(o.words.begin() + 1, o.words.end());
    // The fixed indexes below, up to args[2] for auth, depend on this check. A smaller min_args in
    // kCommands would let them run past the end.
    if (args.size() < form->min_args || args.size() > form->max_args)
        return usage_error(command + ": wrong number of arguments");

    request = Value::object();
    request.set("command", command);
    if (command == "events") {
        // Without SINCE the member is left out of the request, not sent as 0.
        if (!args.empty()) {
            auto since = mirqtools::wire::parse_u32(args[0]);
            if (!since)
                return usage_error("events: SINCE is an event number, not " + mirqtools::wire::show(args[0], 30));
            request.set("since", *since);
        }
        return kOk;
    }
    if (command == "list") return kOk;
    // Every command that gets this far names a device in its first argument. An empty app is sent
    // as well, and "down" needs nothing beyond these three members.
    request.set("device", args[0]).set("app", o.app).set("timeout_ms", o.timeout_ms);
    if (command == "action") {
        request.set("action", args[1]).set("service", o.service);
        Value list = Value::array();
        for (std::size_t i = 2; i < args.size(); ++i) {
            // Splits at the first '=' only: "Url=a=b" gives the name Url and the value "a=b", and
            // "Url=" an empty value, while "=b" is refused. The pairs go into an array, so their
            // order and repeated names are kept.
            std::size_t eq = args[i].find('=');
            if (eq == std::string::npos || eq == 0)
                return usage_error("action argument " + mirqtools::wire::show(args[i], 40) + " is not NAME=VALUE");
            Value a = Value::object();
            a.set("name", args[i].substr(0, eq)).set("value", args[i].substr(eq + 1));
            list.push(std::move(a));
        }
        request.set("args", std::move(list));
    } else if (command == "info") {
        request.set("text", args[1]);
    } else if (command == "auth") {
        request.set("user", args[1]).set("password", args[2]);
    } else if (command == "getvar") {
        // "getvar D S V" sends service S, "getvar D V" an empty one. In both cases the variable is
        // the last argument.
        request.set("service", args.size() == 3 ? args[1] : "").set("variable", args.back());
    }
    return kOk;
}

// Words not listed here end as kRefused, including the "failed" that main() puts in when the
// answer names no error.
int exit_of_error(const std::string &word) {
    if (word == errors::kUnknownDevice || word == errors::kUnknownVariable || word == errors::kAmbiguousDevice)
        return kNotFound;
    if (word == errors::kTimeout) return kTimeout;
    return kRefused;
}

// Members of the answer, empty when the simulator left them out.
const Value &member(const Value &v, std::string_view key) {
    // One null value for the whole run, so that the reference returned for a missing member stays
    // valid. A member that was found lives inside `v` and must not be used after it.
    static const Value none;
    const Value *x = v.find(key);
    return x ? *x : none;
}

const Value::Array &items(const Value &v, std::string_view key) { return member(v, key).items(); }

void print_events(const Value &answer) {
    for (const Value &e : items(answer, "events")) {
        std::string kind = e.str("kind");
        // Pads to 13 columns to line up the summaries. The max() keeps a longer kind whole, where
        // a plain resize to 13 would cut it.
        kind.resize(std::max<std::size_t>(kind.size(), 13), ' ');
        std::printf("  %s %s\n", kind.c_str(), e.str("summary").c_str());
    }
}

void print_device(const Value &d) {
    const Value &reg = member(d, "registration");
    std::printf("%s  (application %s)\n", d.str("id").c_str(), d.str("app").c_str());
    // show() quotes and escapes the two texts, so a control character in them cannot break the
    // line, and cuts them at 100 and 60 bytes. A missing number prints as 0.
    std::printf("  registration %lld: text %s, extra %s\n", static_cast<long long>(reg.integer("number").value_or(0)),
                mirqtools::wire::show(reg.str("text"), 100).c_str(),
                mirqtools::wire::show(reg.str("extra"), 60).c_str());
    for (const Value &e : items(reg, "list"))
        std::printf("  list element %s\n", mirqtools::wire::show(e.as_string(), 100).c_str());
    for (const Value &v : items(d, "variables")) {
        std::string service = v.str("service");
        // The string made by adding the blank lives until the whole printf call is done. Storing
        // its c_str() in a variable first would leave a dangling pointer.
        std::printf("  variable %s%s = %s\n", service.empty() ? "" : (service + " ").c_str(), v.str("name").c_str(),
                    mirqtools::wire::show(v.str("value"), 100).c_str());
    }
    for (const Value &i : items(d, "infos"))
        std::printf("  info %s\n", mirqtools::wire::show(i.as_string(), 100).c_str());
    const Value &secure = member(d, "secure");
    for (const Value &a : items(secure, "actions"))
        std::printf("  secure action %s %s: %lld\n", a.str("service").c_str(), a.str("action").c_str(),
                    static_cast<long long>(a.integer("secure").value_or(0)));
    for (const Value &e : items(secure, "events"))
        std::printf("  secure event %s: %lld\n", e.str("variable").c_str(),
                    static_cast<long long>(e.integer("secure").value_or(0)));
    const Value &auth = member(d, "auth");
    // A missing "auth" member comes back from member() as null, so a device without credentials
    // gets no line.
    if (auth.is_object())
        std::printf("  credentials: user %s, password %s\n", mirqtools::wire::show(auth.str("user"), 60).c_str(),
                    auth.str("password").empty() ? "(none)" : auth.str("password").c_str());
}

// Prints a successful answer for people and says how the command ended.
int print_answer(const std::string &command, const Value &answer) {
    if (command == "list") {
        const Value::Array &devices = items(answer, "devices");
        if (devices.empty()) std::printf("no devices\n");
        for (const Value &d : devices) print_device(d);
        return kOk;
    }
    if (command == "events") {
        for (const Value &e : items(answer, "events"))
            std::printf("%lld %s %s %s %s\n", static_cast<long long>(e.integer("seq").value_or(0)),
                        e.str("time").c_str(), e.str("kind").c_str(), e.str("device", "-").c_str(),
                        e.str("summary").c_str());
        return kOk;
    }
    if (command == "getvar") {
        // The bare value, neither quoted nor cut, so that a script can capture it.
        std::printf("%s\n", answer.str("value").c_str());
        return kOk;
    }
    // The remaining commands, action, info, auth and down, end by the application's own code. A
    // missing code counts as 0 and so as success.
    long long code = answer.integer("code").value_or(0);
    // Both formats must take exactly one long long, since they share the argument.
    std::printf(command == "down" ? "device down; the application answered %lld\n" : "result %lld\n", code);
    print_events(answer);
    return code == 0 ? kOk : kNonZeroResult;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (int status = parse_options(argc, argv, o); status != kOk) return status;
    // Comes before the check for a command, as --version needs none.
    if (o.version) {
        std::printf("upnpctl %s\n", MIRQ_VERSION);
        return kOk;
    }
    if (o.words.empty()) return usage_error("no command given");
    if (o.words.front() == "help") {
        std::fputs(kUsage, stdout);
        return kOk;
    }
    Value request;
    if (int status = build_request(o, request); status != kOk) return status;
    // Measures the request as it would be sent, with JSON escapes and member names, so the
    // arguments alone may be shorter than the limit. Nothing has been sent at this point.
    if (mirqtools::json::dump(request).size() > mirqtools::kMaxCommandLine) {
        std::fprintf(stderr, "upnpctl: the arguments are too long for one command (at most %zu bytes)\n",
                     mirqtools::kMaxCommandLine);
        return kRefused;
    }

    upnpctl::CallError error = upnpctl::CallError::None;
    std::string why;
    // The simulator gives up on the application first; this only guards against a stuck simulator.
    auto answer = upnpctl::call(o.socket, request, o.timeout_ms + 2000, error, why);
    // No answer at all: only NoSimulator gives status 3, a broken exchange gives 6. Status 5 is
    // kept for a simulator that answers that the application was too slow.
    if (!answer) {
        std::fprintf(stderr, "upnpctl: %s\n", why.c_str());
        return error == upnpctl::CallError::NoSimulator ? kNoSimulator : kRefused;
    }
    // Printed before "ok" is looked at, so that a script gets refusals on stdout too. The message
    // on stderr is then left out.
    if (o.json) std::printf("%s\n", mirqtools::json::dump(*answer).c_str());
    // A missing "ok", or one that is not a JSON boolean, counts as a refusal: as_bool() is false
    // even for the number 1.
    if (!answer->find("ok") || !answer->find("ok")->as_bool()) {
        std::string word = answer->str("error", "failed");
        if (!o.json) std::fprintf(stderr, "upnpctl: %s: %s\n", word.c_str(), answer->str("message").c_str());
        return exit_of_error(word);
    }
    // The answer is already printed, so only the status is left. Answers without a code end with
    // 0.
    if (o.json) {
        long long code = answer->integer("code").value_or(0);
        return code == 0 ? kOk : kNonZeroResult;
    }
    return print_answer(o.words.front(), *answer);
}
