// What the client asks of the system it runs on, one file per system
// (system_posix.cpp, system_win32.cpp); the rest of the client is shared.
#pragma once

#include <cstddef>
#include <string>

namespace morlune::cli {

// Whether standard error is a terminal that takes the progress line (which
// redraws itself with a carriage return and an erase-line sequence).
bool stderrIsTerminal();

// Standard input as bytes: Windows would otherwise turn CR LF into LF and
// stop at a Ctrl-Z.
void binaryStandardInput();

// The version and file of the library this process actually loaded, read
// from the loaded file: "1.0.1.6 (/path/to/it)", or "unknown".
std::string loadedLibrary();

// A thread of the client's own with a stack of `stackBytes`, running
// `work(context)`. Ctrl-C never lands on it, so that the library calls it
// makes are never cut short and the interrupt reaches the thread that acts on
// it. Throws std::system_error when no thread can be started.
struct Thread;
Thread* startThread(std::size_t stackBytes, void (*work)(void*), void* context);
// Waits for the thread to end, and frees it.
void joinThread(Thread* thread);

// From now on Ctrl-C (SIGINT; on Windows the console's Ctrl-C and Ctrl-Break)
// no longer ends the process but is counted, for the main thread to act on.
void countInterrupts();
int interrupts();

// From now on a closed standard output (a pipe whose reader has gone) makes
// writes to it fail instead of ending the process, so that a run still
// writes its report. Windows ends no process for it anyway.
void surviveClosedOutput();

}  // namespace morlune::cli
