// morlune fleet: one library call to each device of a fleet file, many at
// once. Everything is read and checked before the first call; the calls run
// on worker threads made once per run, each with a small stack of its own,
// and the main thread hands out the rows as the caps allow (fleet_plan.cpp),
// retries what is worth it, stops on the failure budget or Ctrl-C, shows the
// progress and writes the report and the retry file.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>

#include "commands.h"
#include "fleet_json.h"
#include "input.h"
#include "morlune.h"
#include "morlune_kit/values.h"
#include "system.h"

namespace morlune::cli {

namespace {

using namespace fleet;
using Clock = std::chrono::steady_clock;

// The largest stack a call needs is the black list's, with its 17000-byte
// list block: every call of the library, the system's socket calls and the
// thread's own start took 25000 bytes in all on Linux. A tenth of the stack
// is enough; the sanitizers' frames are several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t workerStackBytes = 1024 * 1024;
#else
// Each worker thread's stack, given to startThread; sanitizer builds get 1 MiB instead.
constexpr std::size_t workerStackBytes = 256 * 1024;
#endif

// A fleet file or a report much larger than any fleet needs is refused
// rather than read.
constexpr std::size_t largestFleetFile = 64 * 1024 * 1024;
// Limit for a report read back by --resume.
constexpr std::size_t largestReport = 256 * 1024 * 1024;

// Also the longest the main loop waits before it looks at interrupts again.
constexpr auto redrawEvery = std::chrono::milliseconds(200);

std::string named(const std::string& path) { return path == "-" ? std::string("standard input") : path; }

// What every call sends, built once; the workers only read it.
struct Request {
    // Built once by prepare and shared read-only by every worker.
    Operation operation = Operation::blackList;
    Bytes command;  // read, write: byte 0 becomes each row's device
    std::int32_t replyLen = 0;
    Bytes data;     // write
    Bytes entries;  // black list
    std::int32_t count = 0;
    // The write's or black list's pacing estimate, passed on when a call gives result 1.
    Estimate estimate{0, 0};      // write, black list: the pauses, for the cause of a result 1
    // Shown as the mean call time until the first call returns.
    std::int64_t typicalMs = 0;   // a call's time, until calls have returned
    // A resumed run must have the same fingerprint as the report it resumes from.
    std::string fingerprint;
    std::vector<std::pair<std::string, Outcome::Value>> described;
};

// Throws a Refusal when a data file, a list or the numbers cannot be taken, before any device is
// called.
Request prepare(const FleetArgs& args) {
    Request request;
    request.operation = args.operation;
    Outcome described("fleet", args.operation);  // what is sent, in the single commands' fields
    switch (args.operation) {
        case Operation::read:
            request.command = args.command;
            request.replyLen = args.replyLen;
            request.typicalMs = 100;  // the pause after the acknowledgement
            described.set("cmd", kit::hex(args.command));
            described.set("reply_len", args.replyLen);
            break;
        case Operation::write: {
            request.command = args.command;
            // A data file is read raw, up to kit::largestOneShotLength bytes.
            request.data = args.dataFile.empty()
                               ? args.data
                               : readDataFile("--data-file", args.dataFile, kit::largestOneShotLength);
            const auto dataLen = static_cast<std::int32_t>(request.data.size());
            // The estimate takes byte 1 of the command, its code.
            request.estimate = writeEstimate(dataLen, args.command[1]);
            request.typicalMs = request.estimate.pacingMs;
            described.set("cmd", kit::hex(args.command));
            described.set("data_length", dataLen);
            if (dataLen > 0) described.set("data_checksum", kit::hex(Bytes{kit::sum8(request.data)}));
            break;
        }
        case Operation::blackList: {
            const BlackList list = readBlackList(args.numbers, args.numbersFile);
            // An empty list is refused here rather than sent to every device.
            if (list.numbers.empty())
                throw Refusal("the list is empty: the library sends nothing for it (result 6); name the numbers");
            request.entries = kit::listEntries(list.numbers);
            request.count = static_cast<std::int32_t>(list.numbers.size());
            request.estimate = blackListEstimate(list.numbers);
            request.typicalMs = request.estimate.pacingMs;
            described.set("numbers", request.count);
            described.set("repeats_dropped", list.repeats);
            described.set("range", std::to_string(list.numbers.front()) + "-" + std::to_string(list.numbers.back()));
            described.set("form", request.count == 1 ? "single entry" : "bitmap");
            described.set("block_length", blackListBlockLength(list.numbers));
            break;
        }
        default:
            // Presence, and any operation without a case, has no request bytes.
            request.typicalMs = 20;  // two exchanges and the spin between them
            break;
    }
    request.described = std::move(described.fields);
    // The fingerprint covers the operation, the command, the reply length, and the write's data or
    // the list's entries.
    request.fingerprint = requestFingerprint(args.operation, request.command, request.replyLen,
                                             args.operation == Operation::write ? request.data : request.entries);
    return request;
}

// --- the calls ------------------------------------------------------------------------

// A worker's own buffers: the library writes the checksums into the command
// and the data in place, and the reply into its buffer.
struct Buffers {
    // Each worker copies the command and data with one spare byte each; the reply buffer is left
    // uninitialized since it is read back only after the library wrote it.
    explicit Buffers(const Request& request)
        : command(request.command), data(request.data),
          reply(std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(request.replyLen) + 1)) {
        command.push_back(0);
        data.push_back(0);
    }
    Bytes command;
    Bytes data;
    std::unique_ptr<std::uint8_t[]> reply;
};

std::int64_t since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

Attempt call(const Request& request, const Row& row, Buffers& buffers) {
    Attempt attempt;
    const char* address = row.address.c_str();
    const auto cmdLen = static_cast<std::int32_t>(request.command.size());
    switch (request.operation) {
        case Operation::read: {
            // Byte 0 is set to the row's device before each call; the other command bytes come
            // from the request.
            buffers.command[0] = row.device;
            attempt.result = timed(
                [&] { return IPGetData(cmdLen, buffers.command.data(), request.replyLen, buffers.reply.get(), address); },
                attempt.elapsedMs);
            if ((attempt.result == 0 && request.replyLen > 0) || attempt.result == 4)
                attempt.reply.assign(buffers.reply.get(), buffers.reply.get() + request.replyLen + 1);
            break;
        }
        case Operation::write: {
            buffers.command[0] = row.device;
            const auto dataLen = static_cast<std::int32_t>(request.data.size());
            attempt.result = timed(
                [&] { return IPSendData(cmdLen, buffers.command.data(), dataLen, buffers.data.data(), address); },
                attempt.elapsedMs);
            // The elapsed time and the pacing estimate go to causeOfResultOne.
            if (attempt.result == 1) attempt.resultOne = causeOfResultOne(attempt.elapsedMs, 1, request.estimate.pacingMs);
            break;
        }
        case Operation::blackList:
            attempt.result = timed([&] { return IPsendBlack(row.device, request.count, request.entries.data(), address); },
                                   attempt.elapsedMs);
            if (attempt.result == 1) attempt.resultOne = causeOfResultOne(attempt.elapsedMs, 2, request.estimate.pacingMs);
            break;
        default: {
            // A presence call's time covers the connection, the query and the close.
            const auto start = Clock::now();
            const std::int32_t sock = ipConnectDevice(address, row.port);
            if (sock != -1) {
                // out is written only when the device echoes its number.
                std::uint8_t out[7] = {static_cast<std::uint8_t>(row.device ^ 0xFF)};
                attempt.result = iPonNet(row.device, out, sock);
                ipCloseDevice(sock);
                // The preset first byte cannot equal the device number, so a match means the
                // device wrote out.
                attempt.echoed = attempt.result == 0 && out[0] == row.device;
                if (attempt.echoed) attempt.reply.assign(out, out + 7);
            }
            attempt.elapsedMs = since(start);
            break;
        }
    }
    return attempt;
}

// The worker threads: each takes a row, makes its call with its own buffers
// and hands the attempt back. Made before the first call, ended after the
// last; at most one row waits per worker, so what they hold is bounded.
class Workers {
public:
    struct Returned {
        std::size_t row = 0;
        Attempt attempt;
        std::exception_ptr failure;  // the client's own (out of memory)
    };

    // returned_ is reserved for one result per worker, so pushing in work need not allocate while
    // at most one row per worker is out.
    Workers(const Request& request, const std::vector<Row>& rows, std::size_t count) : request_(request), rows_(rows) {
        returned_.reserve(count);
        for (std::size_t i = 0; i < count; ++i) workers_.push_back(std::make_unique<Worker>(this, request));
        try {
            // If a thread cannot start, end() joins the ones already running before the exception
            // leaves; the destructor will not run for a half-made object.
            for (auto& worker : workers_) worker->thread = startThread(workerStackBytes, &Workers::run, worker.get());
        } catch (...) {
            end();
            throw;
        }
    }
    ~Workers() { end(); }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    std::size_t count() const { return workers_.size(); }

    void give(std::size_t row) {
        {
            std::lock_guard lock(mutex_);
            rowsToCall_.push_back(row);
        }
        work_.notify_one();
    }

    // What returned, once something has or `until` has come.
    std::vector<Returned> wait(Clock::time_point until) {
        std::unique_lock lock(mutex_);
        // Returns at until even when nothing returned, with an empty vector.
        returnedSignal_.wait_until(lock, until, [this] { return !returned_.empty(); });
        std::vector<Returned> taken;
        taken.reserve(workers_.size());
        // The swap leaves returned_ with the fresh vector's capacity, so the reserve made in the
        // constructor still holds.
        taken.swap(returned_);
        return taken;
    }

private:
    struct Worker {
        Worker(Workers* owner, const Request& request) : pool(owner), buffers(request) {}
        Workers* pool;
        Buffers buffers;
        Thread* thread = nullptr;
    };

    // startThread takes a plain function and a pointer; this forwards to the owning pool with the
    // worker's own buffers.
    static void run(void* worker) {
        auto* self = static_cast<Worker*>(worker);
        self->pool->work(self->buffers);
    }

    void work(Buffers& buffers) {
        for (;;) {
            std::size_t row = 0;
            {
                std::unique_lock lock(mutex_);
                work_.wait(lock, [this] { return ending_ || !rowsToCall_.empty(); });
                // ending_ wins over queued rows: rows given but not yet taken are never called.
                if (ending_) return;
                row = rowsToCall_.front();
                rowsToCall_.pop_front();
            }
            Returned returned{row, {}, nullptr};
            try {
                returned.attempt = call(request_, rows_[row], buffers);
            } catch (...) {
                // The failure is handed back with the row and rethrown by the main thread in go.
                returned.failure = std::current_exception();
            }
            {
                std::lock_guard lock(mutex_);
                returned_.push_back(std::move(returned));  // within the capacity reserved
            }
            returnedSignal_.notify_one();
        }
    }

    // Sets ending_ under the lock, wakes every worker and joins each started thread once.
    void end() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        work_.notify_all();
        for (auto& worker : workers_)
            if (worker->thread != nullptr) joinThread(std::exchange(worker->thread, nullptr));
    }

    const Request& request_;
    // Both references must outlive the workers; Run::go creates Workers inside the scope that
    // holds them.
    const std::vector<Row>& rows_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable returnedSignal_;
    std::deque<std::size_t> rowsToCall_;
    std::vector<Returned> returned_;
    bool ending_ = false;
};

// --- files ------------------------------------------------------------------------------

// An output file, made before the first call so that a path that cannot be
// written is refused while nothing has been sent. It is written beside its
// place and put there whole, so an earlier file of that name (the report a
// run resumes from) stays until the new one is complete.
class OutputFile {
public:
    // An empty path makes no file and file() stays null; otherwise "run.json" is written as
    // "run.json.partial".
    OutputFile(const std::string& option, const std::string& path) : path_(path), partial_(path + ".partial") {
        if (path.empty()) return;
        file_ = std::fopen(partial_.c_str(), "wb");
        if (file_ == nullptr) {
            Refusal refusal(option + ": cannot write " + partial_, exitCannotCreate);
            refusal.option = option;
            throw refusal;
        }
    }
    // A file that was never finished is closed and its partial file removed, leaving any earlier
    // file of that name as it was.
    ~OutputFile() {
        if (file_ == nullptr) return;
        std::fclose(file_);
        std::remove(partial_.c_str());
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    std::FILE* file() const { return file_; }
    // Puts the written file in its place; false when it could not be.
    bool finish(bool written) {
        // Exchanging file_ for null means the destructor will not close the file again.
        const bool closed = std::fclose(std::exchange(file_, nullptr)) == 0;
        std::error_code error;
        // The partial file replaces the named one only when writing and closing both succeeded;
        // otherwise it is removed.
        if (written && closed) std::filesystem::rename(partial_, path_, error);
        if (written && closed && !error) return true;
        std::remove(partial_.c_str());
        return false;
    }

private:
    std::string path_;
    std::string partial_;
    std::FILE* file_ = nullptr;
};

// Writes the fleet file's header and the text of every row that did not end done or resumed;
// records and rows share indexes, and rows counts the rows written.
bool writeRetryFile(std::FILE* file, const FleetFile& fleetFile, const std::vector<Record>& records,
                    std::size_t& rows) {
    bool good = std::fprintf(file, "%s\n", fleetFile.header.c_str()) >= 0;
    // Writing stops at the first failed fprintf, and the result is then false.
    for (std::size_t i = 0; i < records.size() && good; ++i) {
        if (records[i].ended == Ended::done || records[i].ended == Ended::resumed) continue;
        good = std::fprintf(file, "%s\n", fleetFile.rows[i].text.c_str()) >= 0;
        ++rows;
    }
    return good;
}

std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    char text[32] = {};
    // UTC time in ISO 8601 form, e.g. 2000-01-02T03:04:05Z.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    return text;
}

// --- output -----------------------------------------------------------------------------

// The lines that show the run as it goes: JSON events on standard output,
// the live line on standard error when it is a terminal.
class Display {
public:
    // The live line is drawn only when standard error is a terminal.
    Display(std::string label, bool json) : label_(std::move(label)), json_(json), live_(stderrIsTerminal()) {}

    void event(const std::string& line) {
        if (!json_) return;
        // The live line is erased first so that an event never shares a line with it.
        erase();
        std::cout << line << '\n' << std::flush;
    }
    // Whether the live line is to be drawn again now.
    bool due() const { return live_ && (!drawn_ || Clock::now() - lastDrawn_ >= redrawEvery); }
    void draw(const RunState& state) {
        // Carriage return and an erase-line escape redraw the line in place.
        std::fprintf(stderr, "\r\033[K%s", liveLine(label_, state).c_str());
        std::fflush(stderr);
        drawn_ = true;
        lastDrawn_ = Clock::now();
    }
    void erase() {
        if (!drawn_) return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        drawn_ = false;
    }

private:
    std::string label_;
    bool json_;
    bool live_;
    bool drawn_ = false;
    Clock::time_point lastDrawn_{};
};

// Prints only the rows that did not end done or resumed, then the counts by ending, by result and
// by site.
void printPlain(Operation operation, const RunInfo& run, const std::vector<Row>& rows,
                const std::vector<Record>& records, const Summary& summary) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Record& record = records[i];
        if (record.ended == Ended::done || record.ended == Ended::resumed) continue;
        const Row& row = rows[i];
        std::cout << row.address << " device " << +row.device;
        if (operation == Operation::presence) std::cout << " port " << row.port;
        if (!row.site.empty()) std::cout << " site " << row.site;
        std::cout << ": " << endedWord(record.ended);
        if (record.last) {
            // Shown only for rows with a last attempt, which abandoned rows no longer have.
            std::cout << " after " << record.attempts << (record.attempts == 1 ? " attempt" : " attempts") << ", ";
            if (record.last->result) std::cout << "result " << *record.last->result << ": ";
            std::cout << causeOf(operation, *record.last);
        }
        std::cout << '\n';
    }
    std::cout << "devices: " << summary.devices << '\n';
    // Walks each Ended value by index, printing only those that occurred.
    for (std::size_t i = 0; i < endings; ++i)
        if (summary.ended[i] > 0) std::cout << endedWord(static_cast<Ended>(i)) << ": " << summary.ended[i] << '\n';
    for (const auto& entry : summary.byResult) {
        if (!entry.result) continue;
        std::cout << "result " << *entry.result << ": " << entry.devices << " (" << entry.cause << ")\n";
    }
    for (const auto& site : summary.bySite) {
        if (!site.site) continue;
        std::cout << "site " << *site.site << ": " << site.devices << (site.devices == 1 ? " device" : " devices");
        for (std::size_t i = 0; i < endings; ++i)
            if (site.ended[i] > 0) std::cout << ", " << site.ended[i] << ' ' << endedWord(static_cast<Ended>(i));
        std::cout << '\n';
    }
    if (!run.report.empty()) std::cout << "report: " << run.report << '\n';
    if (!run.retryFile.empty())
        std::cout << "retry_file: " << run.retryFile << " (" << run.retryRows << (run.retryRows == 1 ? " row)\n" : " rows)\n");
    std::cout << "seed: " << run.seed << '\n';
}

// --- the run ----------------------------------------------------------------------------

class Run {
public:
    // One record per row, indexed like the rows; the scheduler applies the caps from the limits.
    Run(const FleetArgs& args, bool json, const Request& request, FleetFile& file)
        : args_(args), request_(request), file_(file), rows_(file.rows), records_(rows_.size()),
          schedule_(rows_, args.limits), display_(std::string("fleet ") + operationName(args.operation), json),
          json_(json) {}

    void resumeFrom(const EarlierReport& earlier) {
        const std::set<DeviceKey> done(earlier.done.begin(), earlier.done.end());
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            // Rows whose address, device and port match a device done in the earlier report are
            // left out and counted as resumed.
            if (!done.contains(DeviceKey{rows_[i].address, rows_[i].device, rows_[i].port})) continue;
            schedule_.leaveOut(i);
            records_[i].ended = Ended::resumed;
        }
    }

    int go(OutputFile& report, OutputFile& retry) {
        run_.operation = args_.operation;
        run_.fleetFile = named(args_.devicesFile);
        run_.fingerprint = request_.fingerprint;
        run_.request = request_.described;
        run_.started = utcNow();
        run_.limits = args_.limits;
        run_.retries = args_.retries;
        run_.backoffMs = args_.backoffMs;
        // A drawn seed is recorded in run_ and so shown in the report.
        run_.seed = args_.seed ? *args_.seed : drawnSeed();
        run_.maxFailures = args_.maxFailuresText;
        // Counted after resumeFrom, so resumed rows neither need a worker nor count toward the
        // failure budget.
        const std::size_t toCall = schedule_.unstarted();
        // Without --max-failures the limit stays 0, which settle treats as no budget.
        if (args_.maxFailures) failureLimit_ = failureLimit(*args_.maxFailures, toCall);

        // No more workers than rows to call.
        Workers workers(request_, rows_, std::min(args_.limits.parallel, toCall));
        run_.workers = workers.count();
        countInterrupts();
        surviveClosedOutput();
        start_ = Clock::now();
        while (!schedule_.over()) {
            const int interrupts = cli::interrupts();
            // The first Ctrl-C stops new starts once; a second while calls are in flight abandons
            // the run.
            if (interrupts >= 1 && !interrupted_) {
                interrupted_ = true;
                stop(Stop::interrupt);
            }
            if (interrupts >= 2 && schedule_.running() > 0) abandon(report, retry);
            startWhatMay(workers);
            auto until = Clock::now() + redrawEvery;
            // Waits until the next redraw or the next retry falling due, whichever is sooner: at
            // 1000 ms into the run with a retry due at 1050, the wait ends at 1050 instead of
            // 1200.
            if (const auto due = schedule_.nextDue()) until = std::min(until, start_ + std::chrono::milliseconds(*due));
            for (auto& returned : workers.wait(until)) {
                // A worker's own failure ends the run here; the Workers destructor then stops and
                // joins the threads.
                if (returned.failure) std::rethrow_exception(returned.failure);
                settle(returned.row, std::move(returned.attempt));
            }
            if (display_.due()) display_.draw(state());
        }
        return finish(report, retry);
    }

private:
    static std::uint64_t drawnSeed() {
        std::random_device device;
        // Two 32-bit draws make one 64-bit seed.
        return (std::uint64_t{device()} << 32) ^ device();
    }

    std::int64_t now() const { return since(start_); }

    void startWhatMay(Workers& workers) {
        // After a stop, no row starts, including waiting retries.
        if (stopped_ != Stop::none) return;
        while (const auto row = schedule_.next(now())) {
            Record& record = records_[*row];
            // The attempt is counted before the row is handed over, so the started event shows its
            // number.
            ++record.attempts;
            startedAt_[*row] = now();
            workers.give(*row);
            display_.event(startedEvent(rows_[*row], record.attempts, now()));
        }
    }

    // A call returned: the device is done, failed, or waits for its retry.
    void settle(std::size_t row, Attempt attempt) {
        schedule_.returned(row);
        startedAt_.erase(row);
        ++calls_;
        callTimeMs_ += attempt.elapsedMs;
        Record& record = records_[row];
        // With --retries 2, failures on attempts 1 and 2 may be retried and a failure on attempt 3
        // ends the row as failed, if the failure is worth retrying.
        const bool retry = attempt.result != 0 && record.attempts <= args_.retries && worthRetrying(args_.operation, attempt);
        std::optional<Ended> ended;
        if (attempt.result == 0)
            ended = Ended::done;
        else if (!retry)
            ended = Ended::failed;
        else if (stopped_ != Stop::none)
            ended = stopped_ == Stop::budget ? Ended::skipped : Ended::interrupted;  // its retry is not made
        record.last = std::move(attempt);
        if (ended) record.ended = *ended;
        display_.event(finishedEvent(args_.operation, rows_[row], record.attempts, *record.last, ended, now()));
        if (!ended) {
            // The delay depends on the backoff, the attempt, the run's seed and the row's line in
            // the fleet file.
            const std::int64_t delay = retryDelayMs(args_.backoffMs, record.attempts, run_.seed, rows_[row].line);
            schedule_.retryAt(row, now() + delay);
            display_.event(retryingEvent(rows_[row], record.attempts + 1, delay, now()));
        }
        // Every failed row is counted; the budget stops the run once, when the count reaches a
        // non-zero limit.
        if (ended == Ended::failed && ++failures_ >= failureLimit_ && failureLimit_ > 0 && stopped_ == Stop::none)
            stop(Stop::budget);
    }

    // No row starts any more; those that had not ended say why.
    void stop(Stop why) {
        const Ended ended = why == Stop::budget ? Ended::skipped : Ended::interrupted;
        // Rows not started or waiting to retry end now; calls in flight go on and settle as they
        // return.
        for (const std::size_t row : schedule_.stop()) records_[row].ended = ended;
        stopped_ = why;
        display_.event(stoppedEvent(stopWord(why), schedule_.running(), now()));
    }

    RunState state() const {
        RunState state;
        state.devices = rows_.size();
        for (const Record& record : records_) {
            if (record.ended == Ended::done || record.ended == Ended::resumed) ++state.done;
        }
        state.failed = static_cast<std::size_t>(failures_);  // at most one a row
        state.running = schedule_.running();
        state.retrying = schedule_.waiting();
        state.unstarted = schedule_.unstarted();
        state.elapsedMs = now();
        // Mean over the calls that have returned, else the request's typical time.
        state.meanCallMs = calls_ > 0 ? callTimeMs_ / static_cast<std::int64_t>(calls_) : request_.typicalMs;
        std::int64_t runningFor = 0;
        for (const auto& [row, at] : startedAt_) runningFor += now() - at;
        // The mean time the calls in flight have run, 0 when none is running.
        state.runningForMs = startedAt_.empty() ? 0 : runningFor / static_cast<std::int64_t>(startedAt_.size());
        state.parallel = args_.limits.parallel;
        state.stopped = stopped_;
        return state;
    }

    // A second Ctrl-C: the calls in flight are left to the library, and the
    // process ends without waiting for them, the files written first.
    [[noreturn]] void abandon(OutputFile& report, OutputFile& retry) {
        for (const auto& [row, at] : startedAt_) {
            records_[row].ended = Ended::abandoned;
            records_[row].last.reset();
        }
        display_.event(stoppedEvent("abandoned", startedAt_.size(), now()));
        const int status = finish(report, retry);
        std::cout.flush();
        std::fflush(nullptr);
        std::_Exit(status);
    }

    int finish(OutputFile& report, OutputFile& retry) {
        display_.erase();
        run_.elapsedMs = now();
        // An interrupt is reported as the stop even when the budget stopped the run first.
        const Summary summary = summarize(args_.operation, rows_, records_, interrupted_ ? Stop::interrupt : stopped_);
        bool written = true;
        if (retry.file() != nullptr) {
            // The retry file is finished even if other output failed, and before the report, so
            // the report can name it and its row count.
            written = retry.finish(writeRetryFile(retry.file(), file_, records_, run_.retryRows)) && written;
            run_.retryFile = args_.retryFile;
        }
        if (report.file() != nullptr) {
            run_.report = args_.report;
            written = report.finish(writeReport(report.file(), run_, rows_, records_, summary)) && written;
        }
        if (json_)
            display_.event(summaryEvent(run_, summary));
        else
            printPlain(args_.operation, run_, rows_, records_, summary);
        if (written) return summary.exit;
        std::cerr << "morlune: fleet: the report or the retry file could not be written\n";
        // A file that could not be put in place overrides the run's own status.
        return exitCannotCreate;
    }

    const FleetArgs& args_;
    const Request& request_;
    const FleetFile& file_;
    const std::vector<Row>& rows_;
    std::vector<Record> records_;
    Scheduler schedule_;
    Display display_;
    bool json_;
    RunInfo run_;
    Clock::time_point start_{};
    // Drives the mean running time and which rows an abandon marks.
    std::map<std::size_t, std::int64_t> startedAt_;  // the rows in flight, and when they started
    std::uint64_t failureLimit_ = 0;
    std::uint64_t failures_ = 0;
    std::size_t calls_ = 0;
    std::int64_t callTimeMs_ = 0;
    Stop stopped_ = Stop::none;
    bool interrupted_ = false;
};

}  // namespace

int runFleet(const FleetArgs& args, bool json) {
    // Standard input can be read whole only once, so at most one input may name it.
    const int fromStandardInput = (args.devicesFile == "-") + (args.dataFile == "-") + (args.numbersFile == "-");
    if (fromStandardInput > 1) throw Refusal("only one of --devices, --data-file and --file can be standard input");

    if (!args.report.empty() && args.report == args.retryFile)
        throw Refusal("--report and --retry-file name the same file: " + args.report);

    // The request is checked before the fleet file is read, so its refusals come first.
    const Request request = prepare(args);
    RowDefaults defaults;
    defaults.operation = args.operation;
    defaults.device = args.device;
    // read and write rows without a device, and with no --device, take byte 0 of the command.
    if (!defaults.device && (args.operation == Operation::read || args.operation == Operation::write))
        defaults.device = args.command[0];
    defaults.port = args.port;
    const Bytes text = readDataFile("--devices", args.devicesFile, largestFleetFile, "the most a fleet file may hold");
    FleetFile file = readFleetFile(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()),
                                   named(args.devicesFile), defaults);

    // The run is made before the resume check so that resumeFrom can mark its rows.
    Run run(args, json, request, file);
    if (!args.resume.empty()) {
        const Bytes report = readDataFile("--resume", args.resume, largestReport, "the most a report may hold");
        const EarlierReport earlier =
            readEarlierReport(std::string_view(reinterpret_cast<const char*>(report.data()), report.size()), args.resume);
        const auto refuse = [&](const std::string& why) {
            Refusal refusal("--resume: " + args.resume + ": " + why);
            refusal.option = "--resume";
            throw refusal;
        };
        // The earlier report must be of the same operation and the same bytes sent, or the resume
        // is refused before any call.
        if (earlier.operation != operationName(args.operation))
            refuse(std::string("a report of a fleet ") + earlier.operation + ", not of a fleet " + operationName(args.operation));
        if (earlier.fingerprint != request.fingerprint)
            refuse("a report of another request: this run sends other bytes (the list, the command or the data differ)");
        run.resumeFrom(earlier);
    }
    // The output files are opened after every check and before the first call, so a path that
    // cannot be written is refused while nothing has been sent.
    OutputFile report("--report", args.report);
    OutputFile retry("--retry-file", args.retryFile);
    return run.go(report, retry);
}

}  // namespace morlune::cli
