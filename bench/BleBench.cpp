// Bluetooth LE transport throughput: the framing alone (chunking a stream of messages and
// reassembling it), and whole packets between two paired hosts on the simulated radio with no
// latency, at MTUs 185 and 512. The framing should move far more than 10 MB/s on one core, so
// that the radio, never the framing, limits a link. Each has a baseline in the same run: the
// same bytes cut into chunks of the same size by a plain copy loop and parsed by the bare
// decoder (nlohmann-json), and for the link, written by bare nlohmann-json first.

#include "BenchPairs.h"
#include "Core/Ble/BleConnection.h"
#include "Core/Ble/BleConnectionProvider.h"
#include "Core/Configuration/Configuration.h"
#include "fakes/ManualBleQueue.h"
#include "fakes/ManualMainQueue.h"
#include "fakes/MemoryKeychain.h"
#include "fakes/SimulatedBleRadio.h"
#include "Platform/Log.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

using namespace orbilane;
using namespace orbilane::testing;

namespace {

// A notification-sized packet: about 300 bytes serialized.
DataPacket typicalPacket(int n) {
    return DataPacket("kdeconnect.notification",
                      Json{{"id", "0|org.example.chat|4711|" + std::to_string(n)},
                           {"appName", "Chat"},
                           {"title", "Alice"},
                           {"text", "Are we still on for lunch tomorrow at noon? I booked the table by the window."},
                           {"ticker", "Alice: Are we still on for lunch tomorrow at noon?"},
                           {"isClearable", true},
                           {"time", "1712345678901"}});
}

// Central pump to peripheral reassembly and parse, no radio: bytes/s of framing work.
void BM_BleFraming(benchmark::State& state) {
    const std::size_t platformMaximum = static_cast<std::size_t>(state.range(0)) - 3;
    const auto now = BleSession::Clock::time_point();
    std::vector<std::string> messages;
    std::size_t bytes = 0;
    for (int i = 0; i < 64; ++i) {
        messages.push_back(typicalPacket(i).serialize().value());
        bytes += messages.back().size();
    }
    auto sender = BleSession::centralRole(BleUuid::random(), BleConstants::txCharacteristicUUID(), now);
    auto receiver = BleSession::peripheralRole(BleUuid::random(), now);
    std::size_t parsed = 0;
    for (auto _ : state) {
        for (const auto& message : messages) sender->enqueue(message, nullptr);
        BleSession::Finished finished;
        while (auto chunk = sender->nextCentralChunk(platformMaximum, finished)) {
            sender->centralChunkOutcome(true, now, finished);
            receiver->append(*chunk, now);
            while (auto message = receiver->nextMessage()) {
                auto packet = parseBlePacket(*message, "bench");
                parsed += packet ? 1 : 0;
            }
        }
        runCompletions(finished);
    }
    benchmark::DoNotOptimize(parsed);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
}
BENCHMARK(BM_BleFraming)->Arg(185)->Arg(512)->Repetitions(bench::kPairRepetitions);

// The framing's work and nothing else: chunks copied into a buffer, cut at 0x0A, parsed.
std::size_t bareFraming(const std::string& stream, std::size_t chunkSize) {
    std::size_t parsed = 0;
    std::string buffer;
    for (std::size_t offset = 0; offset < stream.size(); offset += chunkSize) {
        buffer.append(stream, offset, chunkSize);
        std::size_t start = 0;
        for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
            const Json packet = Json::parse(buffer.data() + start, buffer.data() + end, nullptr, false);
            parsed += packet.is_discarded() ? 0 : 1;
        }
        buffer.erase(0, start);
    }
    return parsed;
}

void BM_BleBareFraming(benchmark::State& state) {
    const std::size_t chunkSize = static_cast<std::size_t>(state.range(0)) - 3;
    std::string stream;
    std::size_t count = 0;
    for (int i = 0; i < 64; ++i, ++count) stream += typicalPacket(i).serialize().value();
    std::size_t parsed = 0;
    for (auto _ : state) parsed += bareFraming(stream, chunkSize);
    benchmark::DoNotOptimize(parsed);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_BleBareFraming)->Arg(185)->Arg(512)->Repetitions(bench::kPairRepetitions);
const bench::PairRegistration framingPairs[] = {
    {"BM_BleFraming/185", "BM_BleBareFraming/185", "Bluetooth LE framing, MTU 185 / copy loop and bare decoder"},
    {"BM_BleFraming/512", "BM_BleBareFraming/512", "Bluetooth LE framing, MTU 512 / copy loop and bare decoder"},
};

struct Counter : ConnectionDelegate {
    std::size_t received = 0;
    void connectionDidSwitchToState(const std::shared_ptr<Connection>&, Connection::State) override {}
    void connectionDidSendPacket(const std::shared_ptr<Connection>&, const DataPacket&, bool) override {}
    void connectionDidReadPacket(const std::shared_ptr<Connection>&, const DataPacket&) override { ++received; }
    void connectionCapacityChanged(const std::shared_ptr<Connection>&) override {}
};

struct Links : BleConnectionProviderDelegate {
    std::vector<std::shared_ptr<Connection>> links;
    void bleConnectionProviderDidCreateConnection(const BleConnectionProvider&,
                                                  const std::shared_ptr<Connection>& link) override {
        links.push_back(link);
    }
};

struct BenchHost {
    std::shared_ptr<Configuration> config;
    std::shared_ptr<SimulatedBleAdapter> adapter;
    std::shared_ptr<BleConnectionProvider> provider;
    std::shared_ptr<Links> links = std::make_shared<Links>();

    BenchHost(const std::shared_ptr<SimulatedBleRadio>& radio, const std::shared_ptr<MainQueue>& main) {
        config = std::make_shared<Configuration>(std::make_shared<UserDefaults>(),
                                                 Configuration::Environment{std::make_shared<MemoryKeychain>(), nullptr,
                                                                            nullptr});
        adapter = radio->addAdapter("bench");
        BleConnectionProvider::Options options;
        options.backend = adapter;
        options.queue = std::make_shared<ManualBleQueue>(main);
        options.userDefaults = config->userDefaults();
        provider = BleConnectionProvider::create(config, options);
        provider->setDelegate(links);
    }
};

// Whole packets from one paired host to the other on the simulated radio, in virtual time:
// serializing, framing, the radio's bookkeeping, parsing and dispatch to the link's delegate.
void BM_BleSimulatedLink(benchmark::State& state) {
    // The hosts log their set-up (a failing advertisement among it); the numbers matter here.
    const LogLevel level = Log::minimumLevel();
    Log::setMinimumLevel(LogLevel::fault);
    auto main = std::make_shared<ManualMainQueue>();
    ScopedMainQueue scope(main);
    SimulatedBleRadio::Settings settings;
    settings.mtu = static_cast<std::size_t>(state.range(0));
    settings.notifyQueueDepth = 16;
    auto radio = SimulatedBleRadio::create(settings);
    BenchHost a(radio, main);
    BenchHost b(radio, main);
    for (const auto& pair : {std::make_pair(&a, &b), std::make_pair(&b, &a)}) {
        auto record = pair.first->config->deviceConfig(pair.second->config->hostDeviceId());
        record->setCertificate(pair.second->config->hostCertificate()->certificate);
        record->setIsPaired(true);
    }
    // Only a dials, so each direction has one path: a writes, b notifies.
    a.adapter->setAdvertisingFailure(SimulatedBleAdapter::AdvertisingFailure::always);
    a.provider->start();
    b.provider->start();
    main->runPending();
    if (a.links->links.empty() || b.links->links.empty()) {
        Log::setMinimumLevel(level);
        state.SkipWithError("no link");
        return;
    }
    auto link = a.links->links.front();
    auto counter = std::make_shared<Counter>();
    b.links->links.front()->setDelegate(counter);

    constexpr int batch = 64;
    const std::size_t bytes = typicalPacket(0).serialize().value().size();
    for (auto _ : state) {
        const std::size_t target = counter->received + batch;
        for (int i = 0; i < batch; ++i) link->send(typicalPacket(i), nullptr);
        while (counter->received < target && main->runPending() > 0) {
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch * bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
    a.provider->stop();
    b.provider->stop();
    main->runPending();
    Log::setMinimumLevel(level);
}
BENCHMARK(BM_BleSimulatedLink)->Arg(185)->Arg(512)->Repetitions(bench::kPairRepetitions)->Unit(benchmark::kMillisecond);

// A batch of 64 packets as bare nlohmann-json writes them, framed and parsed as above.
void BM_BleBareLink(benchmark::State& state) {
    const std::size_t chunkSize = static_cast<std::size_t>(state.range(0)) - 3;
    constexpr int batch = 64;
    std::vector<Json> packets;
    for (int i = 0; i < batch; ++i) {
        const DataPacket packet = typicalPacket(i);
        packets.push_back(Json{{"id", packet.id}, {"type", packet.type}, {"body", packet.body}});
    }
    std::size_t parsed = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string stream;
        for (const Json& packet : packets) {
            stream += packet.dump();
            stream += '\n';
        }
        bytes = stream.size();
        parsed += bareFraming(stream, chunkSize);
    }
    benchmark::DoNotOptimize(parsed);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}
BENCHMARK(BM_BleBareLink)->Arg(185)->Arg(512)->Repetitions(bench::kPairRepetitions)->Unit(benchmark::kMillisecond);
const bench::PairRegistration linkPairs[] = {
    {"BM_BleSimulatedLink/185", "BM_BleBareLink/185", "Bluetooth LE link, simulated radio, MTU 185 / bare"},
    {"BM_BleSimulatedLink/512", "BM_BleBareLink/512", "Bluetooth LE link, simulated radio, MTU 512 / bare"},
};

}  // namespace
