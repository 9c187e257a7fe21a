// Local web service: a loopback-only HTTP/1.1 server that serves the
// embedded page, guards its job API with a per-run access token and runs one
// uploaded package at a time through the engine on a worker thread.
#pragma once
#include <cstddef>

// Starts the service on 127.0.0.1:port (0: the system chooses; only the low
// 16 bits are used). Installs the process-wide settings (SIGPIPE ignored,
// SIGINT/SIGTERM/SIGHUP handler, server_stop at exit), makes a fresh access
// token and removes temp files left by dead processes. The bound port goes to
// *bound_port when it is not null. Returns 0 running, or -1 with a UTF-8
// reason in message (cut to message_size). Call at most once per process.
int server_start(int port, int* bound_port, char* message, size_t message_size);

// Removes the temp files, stops the accept loop and closes the listening
// socket. Safe to call any number of times, also before server_start; waits
// for neither the accept thread nor a running job.
void server_stop();

// The access token: "" before server_start, then 24 letters and digits.
// The storage is the module's and stays valid for the process.
const char* server_token();

// Path of the current job's result ZIP once the first upload has begun,
// else "". Every upload gives its result a new unguessable name, so ask
// again for each export and copy the text at once: it stays valid until
// the upload after next. Readable from any thread without a lock.
const char* server_result_path();

// The name to propose for the current job's result ("" before the first
// job): made from the uploaded package's name in repair mode,
// "nuviq-share.zip" in share mode, "nuviq-result.zip" when the upload
// named nothing usable. Copied into out (size bytes, cut at a character
// boundary). Takes the job slot's lock; callable from any thread.
void server_result_name(char* out, size_t size);

// True when the last job is done and its result file is the one to offer;
// false before the first job, while one runs, and after one failed. Takes
// the job slot's lock; callable from any thread.
bool server_result_ready();

// Serve mode: starts the service, prints the page address, opens the
// browser on it and sleeps until SIGINT, SIGTERM or SIGHUP (the terminal
// closed) ends the process (exit status 0). The browser gets the address
// through a launcher page in the temp directory that only this user can
// read, never on a command line; it goes with the other temp files.
// Returns -1 only, when the service cannot start.
int server_run(int port);

// The SIGINT, SIGTERM and SIGHUP handler: removes the temp files, closes
// the socket and ends the process at once with status 0. Async-signal-safe.
void server_signal(int signal_number);
