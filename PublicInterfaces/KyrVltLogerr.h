// The log text stream: messages for people, each a severity letter, an
// identifier and a text, written on the standard error stream and into the
// harness log file.
//
//     logerr('E', "OSM-PAR", "unexpected token") << " in " << name << KyrVlt::endl;
//
// A message starts with logerr and ends with endl (or with the next logerr
// of the same thread). Letters: 'F' fatal, 'E' error, 'W' warning, 'I'
// information, 'D' debug; 'W', 'I', 'D' and any lower-case letter are quiet:
// they reach the standard error stream only when tracing is on, and always
// reach the log file. Each thread writes its messages into a stream of its
// own; a finished message goes out whole, so messages of several threads
// never mix, and a message logged while another is being written (a
// warning raised by a value written on the stream) goes out on its own
// without touching the one in progress.
//
// The log file is "<PIX_HRN_OUT>/<HRN_LOG_NAME>.vltlog": opened at the first
// write when the log name is set, appended to while the lock file
// "<PIX_HRN_TMP>/__lock__.log" is not empty (several processes of one
// harness run share one log), replaced otherwise.
#pragma once

#include "KyrVltTextStream.h"

class KyrVltExpandContext;

// What a message is about. Callers that pass only a message leave the other
// fields null or 0.
struct KyrVltErrContext
{
    const char* m_message = nullptr;
    const char* m_source = nullptr;
    int32_t m_line = 0;
    const char* m_token = nullptr;
    KyrVltExpandContext* m_expansion = nullptr;
};

// Flags of logerr.
enum : unsigned int {
    // Prints the source line named by the context's file and line after the
    // message.
    kLogerrNearLine = 1,
    // Sends the message to the host tool's print function as well.
    kLogerrHostPrint = 2,
};

// The class of the log text stream.
class KyrVltLogerr : public KyrVltTextStream
{
public:
    KyrVltLogerr();
    ~KyrVltLogerr() override;

    // Binds the identifier id to the message catalog catalogName: a message
    // text with that identifier is then the key of a catalog message, which
    // is written after it (" - " and the catalog text). The catalog is loaded
    // when such a message is first written; the binding lasts until the
    // settings are synchronised again.
    static void NlsRegister(const char* id, const char* catalogName);

private:
    friend struct KyrVltLogerrAccess;
    KyrVltSR<KyrVltOutputStream> m_messages;
};

// Starts a message: ends the calling thread's message in progress, writes
// "[<letter>] <id>: <message>" and returns the stream for the rest.
KyrVltTextStream& logerr(char severity, const char* id, const char* message, unsigned int flags = 0);
KyrVltTextStream& logerr(char severity, const char* id, KyrVltErrContext& context, unsigned int flags = 0);
// Writes a whole message, the text expanded as a template with expansion
// when it holds "{{".
KyrVltTextStream& logerr(char severity, const char* id, const char* message, KyrVltExpandContext& expansion);

// The harness log file itself, for writing straight into it; writes are
// discarded when there is no log file.
KyrVltTextStream& hrnlog();

// Contract conditions. The label's first character gives the kind: ">"
// precondition, "<" postcondition, "=" invariant (anything else counts as
// "???" and stays part of the label). The condition is logged as
// "<source>(<line>) : [W] <label>: <Kind> failed : <message>". In a harness
// whose errors are filterable it is fatal instead, unless the active
// condition handler expects it. Always returns 0.
int KyrVltError(const char* source, int line, const char* label, const char* message);

// Returns hr; hr must be a failure code. For returning a failure just
// detected: return KyrVltReturnError(E_INVALIDARG, __LINE__);
HRESULT KyrVltReturnError(HRESULT hr, int line);

enum KyrVltConditionHandlerBehaviour {
    // The condition is counted and stays fatal.
    KyrVltConditionAbort = 0,
    // The condition is counted, logged as a warning, and the caller goes on.
    KyrVltConditionContinue = 2,
};

// Declares, for the lifetime of the handler, which contract conditions a
// harness test expects. Only in a harness whose errors are filterable; one
// handler at a time. A filter's count is the number of hits expected; a
// negative count means any number, at least one. At its end the handler
// reports the first filter that was not reached as many times as expected.
class KyrVltConditionHandler
{
public:
    KyrVltConditionHandler();
    KyrVltConditionHandler(const char* label, KyrVltConditionHandlerBehaviour behaviour, int count);
    ~KyrVltConditionHandler();
    KyrVltConditionHandler(const KyrVltConditionHandler&) = delete;
    KyrVltConditionHandler& operator=(const KyrVltConditionHandler&) = delete;

    // Makes this handler the active one and, for a non-zero count, adds a
    // filter in front of the others; a filter also makes every error-log record
    // verbose (never rate-limited), so that expected records are all seen.
    void AddFilter(const char* label, KyrVltConditionHandlerBehaviour behaviour, int count);
    // Counts a hit of label; true when the condition is to be ignored.
    unsigned char HandleError(const char* label, const char* text);

    // The active handler, or null.
    static KyrVltConditionHandler* Active() noexcept;

private:
    struct Filter;
    Filter* m_head = nullptr;
};
