// A private PulseAudio server for one test.
//
// Start() runs `pulseaudio` as a child of the calling process with a runtime folder of its
// own (mkdtemp under /tmp), its own unix socket in that folder, no default script, no D-Bus,
// no system daemon; it works as root. While the server runs, the process environment points
// libpulse clients at it: PULSE_SERVER ("unix:<folder>/native"), XDG_RUNTIME_DIR (<folder>)
// and PULSE_COOKIE (<folder>/cookie) are set, and the previous values come back on Stop().
// Nothing is shared between instances, so several test binaries can run side by side; inside
// one process only one fixture may run at a time (the environment is process-wide).
//
// The server starts with no sink. Sinks come and go with LoadNullSink()/UnloadModule().
// A new record stream on the monitor of an idle null sink gets its first data 1 to 1.5 s
// late; StartSilenceFeeder() keeps a 10 ms silence stream playing into the sink, which
// removes that delay (and fills the monitor with zero samples while nothing else plays).
//
// Start the fixture from a thread that outlives it (the test's own thread): the server and
// the helper programs die with the thread that started them, so a crashed test leaves
// nothing behind. All PCM is S16LE, 44100 Hz, 2 channels (4 bytes a frame).
//
//   PulseFixture pulse;
//   ASSERT_TRUE(pulse.Start());
//   ASSERT_GE(pulse.LoadNullSink("cast_sink"), 0);
//   pulse.StartSilenceFeeder("cast_sink");
//   pulse.Play("cast_sink", SinePcm(1000.0, 16384, 44100));   // plays in the background
//   ... record "cast_sink.monitor" ...
//   pulse.WaitPlayers(5000);
//   pulse.KillServer();                                       // a server that dies mid-test
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class PulseFixture {
public:
    PulseFixture();
    ~PulseFixture();  // Stop()
    PulseFixture(const PulseFixture&) = delete;
    PulseFixture& operator=(const PulseFixture&) = delete;

    // Starts the server and waits (up to 10 s) until it accepts connections; false (with the
    // reason in *why) when it did not come up. The server log is "<folder>/pulse.log".
    bool Start(std::string* why = nullptr);

    // Stops players, the silence feeder and the server, restores the environment and removes
    // the runtime folder. Safe to call more than once.
    void Stop();

    // SIGKILLs the server (a server that dies in the middle of a test). The environment keeps
    // pointing at the dead socket until Stop().
    void KillServer();

    // SIGSTOPs / SIGCONTs the server (a server that hangs); Stop() ends a frozen one too.
    bool FreezeServer();
    bool ThawServer();

    bool ServerRunning() const;
    const std::string& ServerAddress() const { return address_; }  // "unix:<folder>/native"
    const std::string& RuntimeDir() const { return dir_; }

    // Loads module-null-sink with that sink name (and the name as its description): the
    // module index, or -1. Its monitor source is "<name>.monitor".
    int LoadNullSink(const std::string& sinkName);
    bool UnloadModule(int moduleIndex);
    bool SetDefaultSink(const std::string& sinkName);

    // Runs pactl against the server with these arguments; true on exit status 0. Its
    // standard output goes to *out when given.
    bool Pactl(const std::vector<std::string>& args, std::string* out = nullptr);

    // Plays the PCM into the sink in the background (pacat, `latencyMs` of buffering). The
    // player reads the bytes from a file of the runtime folder at the sound rate and ends;
    // the large default buffer keeps a loaded machine from leaving gaps in the sound.
    // False when the player could not be started.
    bool Play(const std::string& sinkName, std::vector<uint8_t> pcm, int latencyMs = 1000);
    // Waits until every player has ended (true), or kills the rest after timeoutMs (false).
    bool WaitPlayers(int timeoutMs);

    // Keeps a 10 ms silence stream playing into the sink until StopSilenceFeeder()/Stop();
    // returns once a recording of its monitor gets sound at once (false after 5 s without).
    bool StartSilenceFeeder(const std::string& sinkName);
    void StopSilenceFeeder();

private:
    struct Player;
    void RestoreEnv();
    void StopPlayers();

    std::string dir_;
    std::string address_;
    pid_t server_ = -1;
    pid_t feeder_ = -1;
    int playCount_ = 0;
    std::vector<std::unique_ptr<Player>> players_;
    bool envSet_ = false;
    std::vector<std::pair<std::string, std::unique_ptr<std::string>>> savedEnv_;
};

// Test signals (S16LE stereo, both channels alike).
std::vector<uint8_t> SinePcm(double hz, int amplitude, int frames, int rate = 44100);
std::vector<uint8_t> SilencePcm(int frames);

// The left channel of S16LE stereo at 44100 Hz from frame fromFrame on: its frequency by zero
// crossings and its RMS (both 0 when there is nothing from there).
struct ToneFigures {
    double hz = 0;
    double rms = 0;
};
ToneFigures MeasureTone(const std::vector<uint8_t>& pcm, size_t fromFrame);

// Thaws a frozen server when the scope ends, however a test leaves it.
struct PulseThawAtEnd {
    PulseFixture& pulse;
    ~PulseThawAtEnd() { pulse.ThawServer(); }
};
