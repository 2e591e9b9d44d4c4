/*
 * Gathers the counts that threads keep for themselves and writes them, with facts about the
 * process, as Prometheus text. A thread's first call to ThreadCounters::current() registers its
 * counters in one process-wide list; from then on it counts through its own pointer, without a
 * lock. metricsText() has sum() walk that list once under the list's mutex, then prints from the
 * resulting Totals. Memory, descriptors, CPU time and the descriptor limit are asked of Linux at
 * each scrape and not kept in between.
 */
#include "proxy/process/metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "proxy/process/reachability.hpp"

namespace proxy {
namespace {

// Every thread's counters, for the scrape. A thread's counters live as long as the process:
// threads that end (the process's own, at exit) leave their counts in.
struct AllCounters {
    // Guards the vector, not the counts in it: those are atomics that their threads go on changing
    // while a scrape holds the lock.
    std::mutex mutex;
    // Held by pointer, so that growth of the vector leaves each ThreadCounters where it is;
    // current() hands out references that must stay good.
    std::vector<std::unique_ptr<ThreadCounters>> threads;
};

AllCounters& all() {
    static AllCounters* counters = new AllCounters;  // never destroyed: threads may count late
    return *counters;
}

struct Totals {
    std::uint64_t started = 0, ended = 0, dialFailures = 0, tlsHandshakeFailures = 0;
    std::array<std::uint64_t, REFUSAL_STATUSES.size()> refused{};
    std::uint64_t messagesToServer = 0, messagesToClient = 0, bytesToServer = 0, bytesToClient = 0;
    std::array<std::uint64_t, END_CAUSES> ends{};
    std::array<std::uint64_t, CONNECTION_REFUSAL_REASONS.size()> connectionsRefused{};
    std::uint64_t handshakesEvicted = 0;
    std::uint64_t holdsBegun = 0, holdsEnded = 0;
    std::uint64_t moved = 0;
    std::array<std::uint64_t, RESUME_OUTCOMES.size()> resumes{};
};

// Adds up the registered threads' counters with relaxed loads. Counting goes on meanwhile, so the
// totals are not one instant's picture: two related counts may have been read a moment apart.
Totals sum() {
    Totals t;
    AllCounters& a = all();
    const std::lock_guard<std::mutex> lock(a.mutex);
    for (const auto& c : a.threads) {
        t.started += c->sessionsStarted.value();
        t.ended += c->sessionsEnded.value();
        t.dialFailures += c->dialFailures.value();
        t.tlsHandshakeFailures += c->tlsHandshakeFailures.value();
        for (std::size_t i = 0; i < t.refused.size(); ++i) t.refused[i] += c->refused[i].value();
        t.messagesToServer += c->messagesToServer.value();
        t.messagesToClient += c->messagesToClient.value();
        t.bytesToServer += c->bytesToServer.value();
        t.bytesToClient += c->bytesToClient.value();
        for (std::size_t i = 0; i < t.ends.size(); ++i) t.ends[i] += c->ends[i].value();
        // The bound comes from CONNECTION_REFUSAL_REASONS, while the array in ThreadCounters is
        // sized with a literal 2: a new reason needs both changed.
        for (std::size_t i = 0; i < t.connectionsRefused.size(); ++i) {
            t.connectionsRefused[i] += c->connectionsRefused[i].value();
        }
        t.handshakesEvicted += c->handshakesEvicted.value();
        t.holdsBegun += c->holdsBegun.value();
        t.holdsEnded += c->holdsEnded.value();
        t.moved += c->sessionsMoved.value();
        for (std::size_t i = 0; i < t.resumes.size(); ++i) t.resumes[i] += c->resumes[i].value();
    }
    return t;
}

// Counts the entries of /proc/self/fd, one for each open descriptor; 0 when the directory cannot
// be opened. With 0, 1, 2 and 7 open, opendir adds a fifth, which is taken off again to give 4.
std::size_t openDescriptors() {
    std::size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (const dirent* e = readdir(d)) {
            // Leaves out "." and ".."; the other entries are named by descriptor number.
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
        if (n > 0) --n;  // the directory's own descriptor
    }
    return n;
}

// The second field of statm is the resident size in pages; the first is read only to get past it.
// "5000 1200 ..." with 4096-byte pages gives 4915200 bytes. Both start at 0, so an unreadable file
// reports 0.
std::uint64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// Writes the two lines that head a metric. Call it once for each name, just before that name's
// samples, which the text format wants kept together.
void family(std::ostringstream& out, const char* name, const char* type, const char* help) {
    out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
}

}  // namespace

// Finds the status's place in REFUSAL_STATUSES and counts there: 429 goes to refused[3]. A status
// that is not in the list is counted nowhere, so a new one has to be added to the list first.
void ThreadCounters::refusedWith(unsigned status) {
    for (std::size_t i = 0; i < REFUSAL_STATUSES.size(); ++i) {
        if (REFUSAL_STATUSES[i] == status) refused[i].add(1);
    }
}

ThreadCounters& ThreadCounters::current() {
    // The lambda runs once in each thread, at its first call, and that is the only time counting
    // takes the lock. The list owns the counters and the thread keeps a bare pointer, so a
    // thread's end does not take its counts out of the totals.
    thread_local ThreadCounters* mine = [] {
        auto counters = std::make_unique<ThreadCounters>();
        ThreadCounters* raw = counters.get();
        AllCounters& a = all();
        const std::lock_guard<std::mutex> lock(a.mutex);
        a.threads.push_back(std::move(counters));
        return raw;
    }();
    return *mine;
}

std::string metricsText(const ProcessFacts& facts, const GameServerReachability* reachability) {
    // Summed once, before any output, so that every counter line below comes from the same pass.
    const Totals t = sum();
    std::ostringstream out;
    family(out, "bridge_sessions_active", "gauge", "Sessions running now.");
    // A gauge made of two counters that only grow: 120 started and 115 ended gives 5. A session
    // may end on another thread than it started on, so the difference is taken from the sums, not
    // thread by thread.
    out << "bridge_sessions_active " << (t.started - t.ended) << '\n';
    family(out, "bridge_sessions_total", "counter", "Sessions whose game-server dial succeeded.");
    out << "bridge_sessions_total " << t.started << '\n';
    family(out, "bridge_handshakes_refused_total", "counter", "Handshakes refused, by status.");
    // Each status gets its line even at 0, so a series is there from the first scrape and does not
    // appear only with its first refusal.
    for (std::size_t i = 0; i < REFUSAL_STATUSES.size(); ++i) {
        out << "bridge_handshakes_refused_total{status=\"" << REFUSAL_STATUSES[i] << "\"} "
            << t.refused[i] << '\n';
    }
    family(out, "bridge_connections_refused_total", "counter",
           "Connections closed at their accept, before any handshake, by reason.");
    for (std::size_t i = 0; i < CONNECTION_REFUSAL_REASONS.size(); ++i) {
        out << "bridge_connections_refused_total{reason=\"" << CONNECTION_REFUSAL_REASONS[i]
            << "\"} " << t.connectionsRefused[i] << '\n';
    }
    // An empty std::function throws when called, so the whole family is left out when it is not
    // set.
    if (facts.handshakesInProgress) {
        family(out, "bridge_handshakes_in_progress", "gauge",
               "Connections accepted whose upgrade request is not yet accepted.");
        out << "bridge_handshakes_in_progress " << facts.handshakesInProgress() << '\n';
    }
    family(out, "bridge_handshakes_evicted_total", "counter",
           "Handshakes that had waited longest, closed to make room for a new connection.");
    out << "bridge_handshakes_evicted_total " << t.handshakesEvicted << '\n';
    family(out, "bridge_dial_failures_total", "counter", "Failed dials to the game server.");
    out << "bridge_dial_failures_total " << t.dialFailures << '\n';
    family(out, "bridge_tls_handshakes_failed_total", "counter",
           "TLS handshakes that failed (not those of clients that left during one).");
    out << "bridge_tls_handshakes_failed_total " << t.tlsHandshakeFailures << '\n';
    family(out, "bridge_messages_total", "counter", "Messages translated, by direction.");
    out << "bridge_messages_total{direction=\"to_server\"} " << t.messagesToServer << '\n';
    out << "bridge_messages_total{direction=\"to_client\"} " << t.messagesToClient << '\n';
    family(out, "bridge_bytes_total", "counter",
           "Bytes of translated packets and envelopes, by direction.");
    out << "bridge_bytes_total{direction=\"to_server\"} " << t.bytesToServer << '\n';
    out << "bridge_bytes_total{direction=\"to_client\"} " << t.bytesToClient << '\n';
    family(out, "bridge_session_ends_total", "counter", "Sessions ended, by cause.");
    // Starts at 1: cause 0 is added up in sum() but gets no line here.
    for (std::size_t i = 1; i < END_CAUSES; ++i) {
        out << "bridge_session_ends_total{cause=\"" << causeLabel(static_cast<EndCause>(i))
            << "\"} " << t.ends[i] << '\n';
    }
    // A hold may begin on one thread and end on another (the session moves to the loop of the
    // connection that resumes it), so only the sum is a gauge.
    family(out, "bridge_sessions_held", "gauge",
           "Sessions whose client's connection was lost, held for the client to resume.");
    out << "bridge_sessions_held " << (t.holdsBegun - t.holdsEnded) << '\n';
    family(out, "bridge_sessions_moved_total", "counter",
           "Sessions moved from one event loop to another, quiet ones gathered or a busy loop "
           "relieved.");
    out << "bridge_sessions_moved_total " << t.moved << '\n';
    family(out, "bridge_resumes_total", "counter", "Resumes asked for, by outcome.");
    for (std::size_t i = 0; i < RESUME_OUTCOMES.size(); ++i) {
        out << "bridge_resumes_total{outcome=\"" << RESUME_OUTCOMES[i] << "\"} " << t.resumes[i]
            << '\n';
    }
    // Without a reachability record the family is left out, rather than shown with a made-up
    // value.
    if (reachability != nullptr) {
        // 1 until a connect has failed: an alert on 0 then fires on a failure seen, never on a
        // bridge just started. A readiness check does not rest on it, as it probes first.
        const GameServerReachability::Outcome last = reachability->last();
        family(out, "bridge_game_server_reachable", "gauge",
               "1 when the latest connect to the game server, a dial or a probe, succeeded.");
        out << "bridge_game_server_reachable " << (last.known && !last.reachable ? 0 : 1) << '\n';
    }
    family(out, "bridge_build_info", "gauge", "The bridge's version.");
    out << "bridge_build_info{version=\"" << facts.version << "\"} 1\n";

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // User and system time of the whole process, the seconds and the microseconds added apart: 2 s
    // 500000 us of user time and 1 s 750000 us of system time give 3 + 1.25 = 4.25.
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    out << "process_resident_memory_bytes " << residentBytes() << '\n';
    family(out, "process_open_fds", "gauge", "Number of open file descriptors.");
    out << "process_open_fds " << openDescriptors() << '\n';
    family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
    // The soft limit, which is the one that opening a descriptor runs into.
    out << "process_max_fds " << lim.rlim_cur << '\n';
    family(out, "process_cpu_seconds_total", "counter", "User and system CPU time in seconds.");
    out << "process_cpu_seconds_total " << cpu << '\n';
    family(out, "process_start_time_seconds", "gauge", "Start time since the epoch in seconds.");
    // std::fixed is needed here: the stream's default of six significant digits would turn
    // 1700000123 into 1.7e+09. It stays set on the stream, so a floating-point value printed after
    // this line would be fixed too.
    out << std::fixed << "process_start_time_seconds " << facts.startTimeSeconds << '\n';
    return out.str();
}

}  // namespace proxy
