// QuoteSpecials, the escape step of every message the library sends, and
// the splitting of every message it receives, beside their limit: copying
// the same bytes with strlen and memcpy.
#include "mirqutil.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A variable value as applications send them: mostly plain text with a few
// colons and backslashes (URNs, paths, escaped XML).
std::string sample(size_t size) {
    const std::string piece = "urn:schemas-upnp-org:service:Switch &lt;Status&gt; C\\path value 0123456789 ";
    std::string text;
    while (text.size() < size) text += piece;
    text.resize(size);
    return text;
}

void BM_QuoteSpecials(benchmark::State &state) {
    const std::string text = sample(static_cast<size_t>(state.range(0)));
    std::vector<char> buffer(text.size() * 2 + 1);
    for (auto _ : state) {
        int ok = QuoteSpecials(text.c_str(), ":", buffer.data(), buffer.size());
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_CopyReference(benchmark::State &state) {
    const std::string text = sample(static_cast<size_t>(state.range(0)));
    std::vector<char> buffer(text.size() * 2 + 1);
    for (auto _ : state) {
        const char *source = text.c_str();
        benchmark::DoNotOptimize(source);
        size_t n = std::strlen(source);
        std::memcpy(buffer.data(), source, n + 1);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

// A GETVAR reply as the daemon sends it, its value `size` characters long
// before it is escaped.
std::string getvar_reply(size_t size) {
    const std::string value = sample(size);
    std::vector<char> escaped(value.size() * 2 + 1);
    QuoteSpecials(value.c_str(), ":", escaped.data(), escaped.size());
    return "GETVAR_RESP:uuid\\:bench-1:123456:0:urn\\:upnp-org\\:serviceId\\:Bench:Value:" +
           std::string(escaped.data());
}

void BM_SplitBuf(benchmark::State &state) {
    const std::string text = getvar_reply(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        stringlist *fields = split_buf(text.c_str(), ":");
        benchmark::DoNotOptimize(fields);
        stringlist_free(&fields);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The three fields after the keyword, all a reply's receiver needs to find
// its request.
void BM_SplitFieldFirstThree(benchmark::State &state) {
    const std::string text = getvar_reply(static_cast<size_t>(state.range(0)));
    char fields[3][8192];
    for (auto _ : state) {
        const char *p = split_field(text.c_str(), ":", nullptr, 0);
        for (auto &field : fields)
            if (p) p = split_field(p, ":", field, sizeof field);
        benchmark::DoNotOptimize(p);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_SplitBuf)->Arg(16)->Arg(4096);
BENCHMARK(BM_SplitFieldFirstThree)->Arg(16)->Arg(4096);
BENCHMARK(BM_QuoteSpecials)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_CopyReference)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK_MAIN();
