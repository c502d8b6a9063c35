#include "kelocef/kelocefapi/request_dispatcher.h"

#include <cstring>
#include <zmq.hpp>

#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/bridge_state.h"
#include "kelocef/kelocefapi/event_registry.h"
#include "kelocef/kelocefapi/scene_manager.h"

namespace KeloCef {

namespace {

// How a request depends on the active scene.
enum class SceneNeed {
    Scene,      // performed only with a scene; its count is checked only then
    CountFirst, // count checked first, then performed only with a scene
    Flagged,    // performed without a scene too, but then answered "No active scene"
    Free,       // never answered "No active scene"
};

struct Request;
using Action = void (*)(const Request &request, Message &msg, Message &reply, Scene *scene);

struct Request {
    const char *name;
    int argCount; // -1: no count check
    const char *condition;
    int line;
    SceneNeed need;
    Action action;
};

void kelocefLaunched(const Request &, Message &msg, Message &reply, Scene *)
{
    // Without a port there is nothing to connect to; a port that is not strictly a
    // number from 1 to 65535 connects nowhere.
    if (msg.args.empty() || !connectActionsClient(msg.args[0]))
        reply.name = ":error";
}

void query(const Request &, Message &msg, Message &reply, Scene *)
{
    if (msg.args.empty()) {
        reply.name = ":error";
        return;
    }
    const std::string eventName = msg.args[0];
    const std::vector<std::string> args(msg.args.begin() + 1, msg.args.end());
    if (raiseEvent(eventName, args, false) == 0)
        postBridgeAction(Message{"queryRespond", {eventName}});
}

void getSceneId(const Request &, Message &, Message &reply, Scene *scene)
{
    reply.args.push_back(scene != nullptr ? scene->getId() : std::string());
}

void newScene(const Request &, Message &msg, Message &, Scene *)
{
    KeloCef_getSceneManager().newScene(msg.args[0], true);
}

void nothing(const Request &, Message &, Message &, Scene *) {}

#define KELO_COUNT(n) n, "msg.args.size() == " #n, __LINE__
#define KELO_NO_COUNT -1, nullptr, 0

// Looked up in this order; the first equal name is taken.
const Request kRequests[] = {
    {"query", KELO_NO_COUNT, SceneNeed::Flagged, query},
    {"kelocefLaunched", KELO_NO_COUNT, SceneNeed::Flagged, kelocefLaunched},
    {"getSceneId", KELO_NO_COUNT, SceneNeed::Free, getSceneId},
    {"newScene", KELO_COUNT(1), SceneNeed::Free, newScene},
};

const Request kUnrecognised = {"", KELO_NO_COUNT, SceneNeed::Free, nothing};

const Request &findRequest(const std::string &name)
{
    for (const Request &request : kRequests) {
        if (name == request.name)
            return request;
    }
    return kUnrecognised;
}

} // namespace

void handleRequest(Message &request, Message &reply)
{
    reply = Message{":resp", {}};
    // The reference keeps the scene alive while the request runs, even if another
    // thread deletes it meanwhile.
    SceneRef active = KeloCef_getSceneManager().getActiveRef();
    Scene *scene = active.get();
    const Request &row = findRequest(request.name);

    const bool countChecked = row.argCount >= 0 && (row.need != SceneNeed::Scene || scene != nullptr);
    if (countChecked && request.args.size() != static_cast<size_t>(row.argCount)) {
        const std::string failure = std::string("Failed assertion: \"") + row.condition + "\" at: " +
                                    "kelocef/kelocefapi/request_dispatcher.cpp:" + std::to_string(row.line);
        debugLine(failure);
        reply = Message{":error", {failure}};
        return;
    }
    const bool needsScene = row.need == SceneNeed::Scene || row.need == SceneNeed::CountFirst;
    if (!needsScene || scene != nullptr)
        row.action(row, request, reply, scene);
    raiseEvent(request.name, request.args, false);
    if (scene == nullptr && row.need != SceneNeed::Free) {
        reply.name = ":error";
        reply.args.push_back("No active scene");
    }
}

void dispatchRequest(Message &request)
{
    Message reply;
    try {
        handleRequest(request, reply);
    } catch (const std::exception &e) {
        // Every request is answered, or the reply socket could never receive again.
        debugLine(e.what());
        reply = Message{":error", {e.what()}};
    }
    zmq::socket_t *socket = bridgeState().replySocket;
    if (socket != nullptr)
        sendMessage(*socket, reply);
}

} // namespace KeloCef
