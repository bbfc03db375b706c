/*
 * media-renderer: an example UPnP AV MediaRenderer:1 on the device kit, with
 * AVTransport:1, RenderingControl:1 and ConnectionManager:1 and a simulated
 * playback whose position advances while it plays.
 *
 * The services' descriptions are written from tables below (one line per
 * action and per state variable), so an action's out-arguments and their
 * related variables are named once: reply() answers from the same line.
 * AVTransport and RenderingControl event only LastChange, which the kit
 * moderates (200 ms) and keeps in full for new subscribers; the kit's
 * keeper registers the device again after a daemon restart.
 *
 * usage: media-renderer [ADDRESS]   the address control points reach this
 *                                   host at (default 127.0.0.1)
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>
#include <upnpkit.h>

#include "example_udn.h"

/* Simulates a player with arithmetic alone: a state, a position and the time at which that
   position held. main blocks the signals, starts the library, publishes the device and then sleeps
   until a signal or the end of the track. Requests reach on_action() on another thread, which
   takes the lock in r, picks the service's handler and returns 0 or an error code. Getters answer
   through reply() from the action tables; setters change r and report to the LastChange objects.
   enter() and seek() send SIGUSR1, so that main works out its sleep again. */
#define APP_NAME "media-renderer"
#define DEVICE_ID "media-renderer-1"
#define DEVICE_TYPE "urn:schemas-upnp-org:device:MediaRenderer:1"
#define AVT "urn:upnp-org:serviceId:AVTransport"
#define RCS "urn:upnp-org:serviceId:RenderingControl"
#define CM "urn:upnp-org:serviceId:ConnectionManager"
#define DESCRIPTION_PATH "/media-renderer/description.xml"
/* Serves both as the value of SinkProtocolInfo and as the list media_duration() checks a track
   against, so a format added here is announced and accepted together. */
#define SINK_PROTOCOLS                                                                                                 \
    "http-get:*:audio/mpeg:*,http-get:*:audio/flac:*,http-get:*:audio/wav:*,"                                          \
    "http-get:*:audio/L16:*,http-get:*:video/mp4:*,http-get:*:image/jpeg:*"
/* A track without a duration in its metadata plays this long. */
#define DEFAULT_DURATION_MS (3 * 60 * 1000)

/* The error codes of UPnP, of AVTransport, of RenderingControl and of ConnectionManager. */
enum { INVALID_ACTION = 401, INVALID_ARGS = 402, ACTION_FAILED = 501 };
enum { TRANSITION_NOT_AVAILABLE = 701, NO_CONTENTS = 702, SEEK_MODE_NOT_SUPPORTED = 710, ILLEGAL_SEEK_TARGET = 711 };
enum { ILLEGAL_MIME_TYPE = 714, RESOURCE_NOT_FOUND = 716, PLAY_SPEED_NOT_SUPPORTED = 717, INVALID_INSTANCE_ID = 718 };
enum { RCS_INVALID_NAME = 701, RCS_INVALID_INSTANCE_ID = 702, CM_INVALID_CONNECTION = 706 };

/*
 * Actions: the name, then each argument as <In=RelatedVariable or
 * >Out=RelatedVariable. Variables, separated by spaces: Name:type[:min:max],
 * with + before it when evented.
 */
static const char *const avt_actions[] = {
    "SetAVTransportURI <InstanceID=A_ARG_TYPE_InstanceID <CurrentURI=AVTransportURI "
    "<CurrentURIMetaData=AVTransportURIMetaData",
    "GetMediaInfo <InstanceID=A_ARG_TYPE_InstanceID >NrTracks=NumberOfTracks >MediaDuration=CurrentMediaDuration "
    ">CurrentURI=AVTransportURI >CurrentURIMetaData=AVTransportURIMetaData >NextURI=NextAVTransportURI "
    ">NextURIMetaData=NextAVTransportURIMetaData >PlayMedium=PlaybackStorageMedium "
    ">RecordMedium=RecordStorageMedium >WriteStatus=RecordMediumWriteStatus",
    "GetTransportInfo <InstanceID=A_ARG_TYPE_InstanceID >CurrentTransportState=TransportState "
    ">CurrentTransportStatus=TransportStatus >CurrentSpeed=TransportPlaySpeed",
    "GetPositionInfo <InstanceID=A_ARG_TYPE_InstanceID >Track=CurrentTrack >TrackDuration=CurrentTrackDuration "
    ">TrackMetaData=CurrentTrackMetaData >TrackURI=CurrentTrackURI >RelTime=RelativeTimePosition "
    ">AbsTime=AbsoluteTimePosition >RelCount=RelativeCounterPosition >AbsCount=AbsoluteCounterPosition",
    "GetDeviceCapabilities <InstanceID=A_ARG_TYPE_InstanceID >PlayMedia=PossiblePlaybackStorageMedia "
    ">RecMedia=PossibleRecordStorageMedia >RecQualityModes=PossibleRecordQualityModes",
    "GetTransportSettings <InstanceID=A_ARG_TYPE_InstanceID >PlayMode=CurrentPlayMode "
    ">RecQualityMode=CurrentRecordQualityMode",
    "Stop <InstanceID=A_ARG_TYPE_InstanceID",
    "Play <InstanceID=A_ARG_TYPE_InstanceID <Speed=TransportPlaySpeed",
    "Pause <InstanceID=A_ARG_TYPE_InstanceID",
    "Seek <InstanceID=A_ARG_TYPE_InstanceID <Unit=A_ARG_TYPE_SeekMode <Target=A_ARG_TYPE_SeekTarget",
    "Next <InstanceID=A_ARG_TYPE_InstanceID",
    "Previous <InstanceID=A_ARG_TYPE_InstanceID",
    NULL};
/* A variable named in avt_actions needs an entry here, because the service description refers to
   it as relatedStateVariable. Entries are parted by exactly one space, which is all that scpd_of()
   skips. */
static const char avt_variables[] =
    "TransportState:string TransportStatus:string PlaybackStorageMedium:string "
    "RecordStorageMedium:string PossiblePlaybackStorageMedia:string PossibleRecordStorageMedia:string "
    "CurrentPlayMode:string TransportPlaySpeed:string RecordMediumWriteStatus:string "
    "CurrentRecordQualityMode:string PossibleRecordQualityModes:string NumberOfTracks:ui4 "
    "CurrentTrack:ui4 CurrentTrackDuration:string CurrentMediaDuration:string "
    "CurrentTrackMetaData:string CurrentTrackURI:string AVTransportURI:string "
    "AVTransportURIMetaData:string NextAVTransportURI:string NextAVTransportURIMetaData:string "
    "RelativeTimePosition:string AbsoluteTimePosition:string RelativeCounterPosition:i4 "
    "AbsoluteCounterPosition:i4 CurrentTransportActions:string +LastChange:string "
    "A_ARG_TYPE_SeekMode:string A_ARG_TYPE_SeekTarget:string A_ARG_TYPE_InstanceID:ui4";
static const char *const rcs_actions[] = {
    "ListPresets <InstanceID=A_ARG_TYPE_InstanceID >CurrentPresetNameList=PresetNameList",
    "SelectPreset <InstanceID=A_ARG_TYPE_InstanceID <PresetName=A_ARG_TYPE_PresetName",
    "GetMute <InstanceID=A_ARG_TYPE_InstanceID <Channel=A_ARG_TYPE_Channel >CurrentMute=Mute",
    "SetMute <InstanceID=A_ARG_TYPE_InstanceID <Channel=A_ARG_TYPE_Channel <DesiredMute=Mute",
    "GetVolume <InstanceID=A_ARG_TYPE_InstanceID <Channel=A_ARG_TYPE_Channel >CurrentVolume=Volume",
    "SetVolume <InstanceID=A_ARG_TYPE_InstanceID <Channel=A_ARG_TYPE_Channel <DesiredVolume=Volume",
    NULL};
static const char rcs_variables[] =
    "PresetNameList:string +LastChange:string Mute:boolean Volume:ui2:0:100 A_ARG_TYPE_Channel:string "
    "A_ARG_TYPE_InstanceID:ui4 A_ARG_TYPE_PresetName:string";
static const char *const cm_actions[] = {
    "GetProtocolInfo >Source=SourceProtocolInfo >Sink=SinkProtocolInfo",
    "GetCurrentConnectionIDs >ConnectionIDs=CurrentConnectionIDs",
    "GetCurrentConnectionInfo <ConnectionID=A_ARG_TYPE_ConnectionID >RcsID=A_ARG_TYPE_RcsID "
    ">AVTransportID=A_ARG_TYPE_AVTransportID >ProtocolInfo=A_ARG_TYPE_ProtocolInfo "
    ">PeerConnectionManager=A_ARG_TYPE_ConnectionManager >PeerConnectionID=A_ARG_TYPE_ConnectionID "
    ">Direction=A_ARG_TYPE_Direction >Status=A_ARG_TYPE_ConnectionStatus",
    NULL};
static const char cm_variables[] =
    "+SourceProtocolInfo:string +SinkProtocolInfo:string +CurrentConnectionIDs:string "
    "A_ARG_TYPE_ConnectionStatus:string A_ARG_TYPE_ConnectionManager:string A_ARG_TYPE_Direction:string "
    "A_ARG_TYPE_ProtocolInfo:string A_ARG_TYPE_ConnectionID:i4 A_ARG_TYPE_AVTransportID:i4 "
    "A_ARG_TYPE_RcsID:i4";

/* name goes into the service type and the URLs, while id is what requests and answers carry.
   actions ends with NULL; variables is a single text. */
struct service {
    const char *name, *id;
    const char *const *actions;
    const char *variables;
};
/* The handlers take their entry by index, services[0] to services[2], so the order is fixed. */
static const struct service services[] = {
    {"AVTransport", AVT, avt_actions, avt_variables},
    {"RenderingControl", RCS, rcs_actions, rcs_variables},
    {"ConnectionManager", CM, cm_actions, cm_variables},
};
#define SERVICE_COUNT (sizeof services / sizeof services[0])

/* The renderer's state; the lock is held by actions and by main at a track's end. */
static struct {
    pthread_mutex_t lock;
    char *uri, *metadata;               /* malloc'd; "" for none */
    /* Points at string literals, not at allocated text, so enter() can simply store the pointer
       and nothing has to be freed. */
    const char *state;                  /* NO_MEDIA_PRESENT, STOPPED, PLAYING, PAUSED_PLAYBACK */
    /* Only while PLAYING does the time since `since` count on top: a position_ms of 10000 set 5
       seconds ago reads as 15000. In the other states position_ms is the position itself. */
    long long duration_ms, position_ms; /* position at `since` */
    struct timespec since;
    int volume, mute;
} r = {PTHREAD_MUTEX_INITIALIZER, NULL, NULL, "NO_MEDIA_PRESENT", 0, 0, {0, 0}, 30, 0};
static UpnpkitDevice *device;
static char udn[EXAMPLE_UDN_SIZE]; /* of this host (example_udn.c) */
static UpnpkitLastChange *avt_changes, *rcs_changes;

/* --- Text helpers -------------------------------------------------------- */

/* Appends to a growing malloc'd text. */
static void append(char **text, size_t *length, const char *format, ...) __attribute__((format(printf, 3, 4)));
/* *length leaves out the NUL, which the next call overwrites with its text. Begin with a NULL text
   and length 0; realloc then allocates. Running out of memory ends the program, so callers have no
   failure to handle. */
static void append(char **text, size_t *length, const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *more = NULL;
    int n = vasprintf(&more, format, args);
    va_end(args);
    if (n < 0) abort();
    char *grown = realloc(*text, *length + (size_t)n + 1);
    if (!grown) abort();
    memcpy(grown + *length, more, (size_t)n + 1);
    *text = grown;
    *length += (size_t)n;
    free(more);
}

/* The word at `line`, up to a space or `stop`, into out. */
static void word(const char *line, char stop, char *out, size_t size) {
    /* A space ends the word even when another stop is given, so the type in "TransportState:string
       TransportStatus:string" does not run into the next entry. */
    size_t n = strcspn(line, stop ? (char[]){stop, ' ', '\0'} : " ");
    snprintf(out, size, "%.*s", (int)n, line);
}

/* The caller frees the text, as with description_of(). */
static char *scpd_of(const struct service *s) {
    char *xml = NULL;
    size_t length = 0;
    append(&xml, &length,
           "<?xml version=\"1.0\"?>\n<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"
           "<specVersion><major>1</major><minor>0</minor></specVersion>\n<actionList>\n");
    for (const char *const *a = s->actions; *a; a++) {
        char name[64], arg[64], var[64];
        word(*a, 0, name, sizeof name);
        append(&xml, &length, "<action><name>%s</name><argumentList>", name);
        /* p stands on the space before an argument: p[1] is the direction mark, p + 2 the name,
           and the variable follows the '='. " >Track=CurrentTrack" gives out, Track and
           CurrentTrack. */
        for (const char *p = strchr(*a, ' '); p; p = strchr(p + 1, ' ')) {
            word(p + 2, '=', arg, sizeof arg);
            word(strchr(p, '=') + 1, 0, var, sizeof var);
            append(&xml, &length,
                   "<argument><name>%s</name><direction>%s</direction>"
                   "<relatedStateVariable>%s</relatedStateVariable></argument>",
                   arg, p[1] == '<' ? "in" : "out", var);
        }
        append(&xml, &length, "</argumentList></action>\n");
    }
    append(&xml, &length, "</actionList>\n<serviceStateTable>\n");
    /* Steps over an entry, then over the space behind it if there is one; after the last entry v
       rests on the NUL and the loop ends. */
    for (const char *v = s->variables; *v; v += strcspn(v, " "), v += *v == ' ') {
        const int evented = *v == '+';
        const char *entry = v + evented;
        char name[64], type[16];
        int min, max;
        word(entry, ':', name, sizeof name);
        word(strchr(entry, ':') + 1, ':', type, sizeof type);
        append(&xml, &length, "<stateVariable sendEvents=\"%s\"><name>%s</name><dataType>%s</dataType>",
               evented ? "yes" : "no", name, type);
        /* Volume's "ui2:0:100" yields both numbers. For a plain type the scan stops at the space,
           which the set excludes, so it cannot pick up the range of a later entry. */
        if (sscanf(strchr(entry, ':') + 1, "%*[^: ]:%d:%d", &min, &max) == 2)
            append(&xml, &length,
                   "<allowedValueRange><minimum>%d</minimum><maximum>%d</maximum><step>1</step></allowedValueRange>",
                   min, max);
        append(&xml, &length, "</stateVariable>\n");
    }
    append(&xml, &length, "</serviceStateTable>\n</scpd>\n");
    return xml;
}

/* udn must be filled before the call, which main sees to. The SCPD URLs written here have to match
   the paths under which publish() stores the documents. */
static char *description_of(void) {
    char *xml = NULL;
    size_t length = 0;
    append(&xml, &length,
           "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
           "<specVersion><major>1</major><minor>0</minor></specVersion>\n<device><deviceType>%s</deviceType>"
           "<friendlyName>Example media renderer</friendlyName><manufacturer>libmirqupnpapi examples</manufacturer>"
           "<modelName>media-renderer</modelName><UDN>%s</UDN>\n<serviceList>\n",
           DEVICE_TYPE, udn);
    for (size_t i = 0; i < SERVICE_COUNT; i++)
        append(&xml, &length,
               "<service><serviceType>urn:schemas-upnp-org:service:%s:1</serviceType>"
               "<serviceId>%s</serviceId><SCPDURL>/media-renderer/%s.xml</SCPDURL>"
               "<controlURL>/media-renderer/control/%s</controlURL><eventSubURL>/media-renderer/event/%s"
               "</eventSubURL></service>\n",
               services[i].name, services[i].id, services[i].name, services[i].name, services[i].name);
    append(&xml, &length, "</serviceList></device></root>\n");
    return xml;
}

/* Answers an action from its table line: values in the order of its out-arguments. */
static int32_t reply(const struct service *s, const char *action, const char *const *values) {
    /* Room for 10 out-arguments; the longest line, GetMediaInfo, has 9. out points into names, so
       both have to last until UpnpkitAnswer returns. */
    UpnpkitOutArg out[10];
    char names[10][2][64];
    uint32_t n = 0;
    size_t length = strlen(action);
    for (const char *const *a = s->actions; *a; a++) {
        /* The space behind the name must match too, so that a name which is only the beginning of
           another action's does not take that action's line. */
        if (strncmp(*a, action, length) != 0 || (*a)[length] != ' ') continue;
        for (const char *p = strchr(*a, '>'); p && n < 10; p = strchr(p + 1, '>'), n++) {
            word(p + 1, '=', names[n][0], sizeof names[n][0]);
            word(strchr(p, '=') + 1, 0, names[n][1], sizeof names[n][1]);
            /* values must have an entry for each out-argument of the line, as its length is not
               known here. */
            out[n] = (UpnpkitOutArg){names[n][0], names[n][1], values[n]};
        }
    }
    return UpnpkitAnswer(device, s->id, out, n) == UPNPAPI_OK ? 0 : ACTION_FAILED;
}

/* An argument without a value reads as "", and only a missing one as NULL. set_uri() therefore
   answers 402 for a missing CurrentURI but 716 for an empty one. */
static const char *arg(ActionArg *args, const char *name) {
    for (ActionArg *a = args; a; a = a->next)
        if (a->arg_name && strcmp(a->arg_name, name) == 0) return a->arg_value ? a->arg_value : "";
    return NULL;
}

/* "H:MM:SS" of a time, and back (-1 for a text that is none). */
static void clock_text(long long ms, char *out, size_t size) {
    long long s = ms / 1000;
    snprintf(out, size, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
}
static long long clock_ms(const char *text) {
    unsigned h, m, s;
    char end;
    /* The %c may take a character after the seconds, so three and four matches both pass. This
       lets media_duration() hand in a text with the closing quote still behind it; a fraction such
       as .500 is ignored. Minutes or seconds above 59 are refused. */
    if (!text || sscanf(text, "%u:%2u:%2u%c", &h, &m, &s, &end) < 3 || m > 59 || s > 59) return -1;
    return ((long long)h * 3600 + m * 60 + s) * 1000;
}

static long long now_ms(void) {
    struct timespec t;
    /* The monotonic clock, so that setting the system's time does not make the track jump. */
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* --- Playback ------------------------------------------------------------- */

static long long position_now(void) {
    /* The caller holds the lock. The cap makes a track of 180000 ms that has played for 190
       seconds read 180000, so main's remaining time ends at 0 and does not go negative. */
    long long p = r.position_ms;
    if (strcmp(r.state, "PLAYING") == 0) p += now_ms() - (r.since.tv_sec * 1000 + r.since.tv_nsec / 1000000);
    return p < r.duration_ms ? p : r.duration_ms;
}

/* The position from now on. */
static void move_to(long long ms) {
    r.position_ms = ms;
    clock_gettime(CLOCK_MONOTONIC, &r.since);
}

static void avt_change(const char *variable, const char *value) {
    UpnpkitLastChangeSet(avt_changes, 0, variable, NULL, value);
}

/* A new transport state, its actions, and main told when the track will end. */
static void enter(const char *state) {
    static const char *const actions[][2] = {{"NO_MEDIA_PRESENT", ""},
                                             {"STOPPED", "Play,Seek"},
                                             {"PLAYING", "Pause,Stop,Seek"},
                                             {"PAUSED_PLAYBACK", "Play,Stop,Seek"}};
    /* Has to come before the state changes, because position_now() adds the elapsed time only
       while the old state is still PLAYING. Played from 10000 for 5 seconds and then paused, the
       track is held at 15000; with the two lines swapped it would fall back to 10000. */
    move_to(position_now());
    r.state = state;
    for (size_t i = 0; i < sizeof actions / sizeof actions[0]; i++)
        if (strcmp(actions[i][0], state) == 0) avt_change("CurrentTransportActions", actions[i][1]);
    avt_change("TransportState", state);
    printf("media-renderer: %s at %lld ms\n", state, r.position_ms);
    /* main may be asleep until the old end of the track, and the signal makes it work out the time
       again. An action still holds the lock here, so main reads the state only once the action is
       complete. */
    kill(getpid(), SIGUSR1);
}

/* 714 for a MIME type the renderer does not play, else the track's duration. */
static long long media_duration(const char *metadata) {
    const char *info = strstr(metadata, "protocolInfo=\"");
    char mime[64] = "";
    /* The MIME type is the third field: "http-get:*:audio/mpeg:*" gives audio/mpeg. Metadata
       without a protocolInfo is accepted. The error is returned negated, as -714, so that it
       cannot be taken for a duration. */
    if (info && sscanf(info, "protocolInfo=\"%*[^:]:%*[^:]:%63[^:\"]", mime) == 1 && !strstr(SINK_PROTOCOLS, mime))
        return -ILLEGAL_MIME_TYPE;
    const char *duration = strstr(metadata, "duration=\"");
    /* 10 is the length of the search text with its quote. "0:03:20" gives 200000; a missing,
       unreadable or zero duration ends in the default. */
    long long ms = duration ? clock_ms(duration + 10) : -1;
    return ms > 0 ? ms : DEFAULT_DURATION_MS;
}

static int32_t set_uri(const char *uri, const char *metadata) {
    if (!uri || !metadata) return INVALID_ARGS;
    if (strncmp(uri, "http://", 7) != 0 && strncmp(uri, "https://", 8) != 0) return RESOURCE_NOT_FOUND;
    long long duration = media_duration(metadata);
    if (duration < 0) return (int32_t)-duration;
    /* The checks that can refuse the URI are all above this line, so a refused one leaves the
       current track and its position as they were. */
    free(r.uri);
    free(r.metadata);
    r.uri = strdup(uri);
    r.metadata = strdup(metadata);
    r.duration_ms = duration;
    /* Must precede enter(), which carries the current position over; the new track would otherwise
       begin where the old one was. */
    move_to(0);
    char text[32];
    clock_text(duration, text, sizeof text);
    const char *const changes[][2] = {
        {"AVTransportURI", uri},       {"CurrentTrackURI", uri}, {"AVTransportURIMetaData", metadata},
        {"NumberOfTracks", "1"},       {"CurrentTrack", "1"},    {"CurrentTrackDuration", text},
        {"CurrentMediaDuration", text}};
    for (size_t i = 0; i < sizeof changes / sizeof changes[0]; i++) avt_change(changes[i][0], changes[i][1]);
    /* The same metadata twice does not fit into one LastChange once it is large. */
    if (UpnpkitLastChangeSet(avt_changes, 0, "CurrentTrackMetaData", NULL, metadata) == UPNPAPI_ERR_TOO_LONG)
        avt_change("CurrentTrackMetaData", "NOT_IMPLEMENTED");
    printf("media-renderer: URI %s (%zu bytes of metadata)\n", uri, strlen(metadata));
    /* A playing renderer goes on playing with the new track, while a paused, stopped or empty one
       becomes STOPPED. enter() runs even if the state stays PLAYING, since main has to learn of
       the new end. */
    enter(strcmp(r.state, "PLAYING") == 0 ? "PLAYING" : "STOPPED");
    return 0;
}

static int32_t seek(const char *unit, const char *target) {
    if (!unit || !target) return INVALID_ARGS;
    if (strcmp(unit, "REL_TIME") != 0 && strcmp(unit, "ABS_TIME") != 0) return SEEK_MODE_NOT_SUPPORTED;
    long long ms = clock_ms(target);
    /* Without media the duration is 0, so a target beyond 0:00:00 gets 711 here and only 0:00:00
       reaches the 701 below. The exact end is a valid target; if the track is playing, main then
       stops it. */
    if (ms < 0 || ms > r.duration_ms) return ILLEGAL_SEEK_TARGET;
    if (strcmp(r.state, "NO_MEDIA_PRESENT") == 0) return TRANSITION_NOT_AVAILABLE;
    move_to(ms);
    printf("media-renderer: seek to %s\n", target);
    /* The state stays the same, so enter() is not called, but the track's end has moved and main
       has to adjust its sleep. */
    kill(getpid(), SIGUSR1);
    return 0;
}

static int32_t avtransport(const char *action, ActionArg *args) {
    const struct service *s = &services[0];
    const char *playing = r.state;
    if (strcmp(action, "SetAVTransportURI") == 0)
        return set_uri(arg(args, "CurrentURI"), arg(args, "CurrentURIMetaData"));
    if (strcmp(action, "Play") == 0) {
        const char *speed = arg(args, "Speed");
        if (speed && strcmp(speed, "1") != 0) return PLAY_SPEED_NOT_SUPPORTED;
        if (strcmp(playing, "NO_MEDIA_PRESENT") == 0) return NO_CONTENTS;
        /* Play during playback succeeds without effect: neither the position nor main's sleep
           changes. */
        if (strcmp(playing, "PLAYING") != 0) enter("PLAYING");
        return 0;
    }
    if (strcmp(action, "Pause") == 0) {
        if (strcmp(playing, "PLAYING") != 0) return TRANSITION_NOT_AVAILABLE;
        enter("PAUSED_PLAYBACK");
        return 0;
    }
    if (strcmp(action, "Stop") == 0) {
        if (strcmp(playing, "NO_MEDIA_PRESENT") == 0) return TRANSITION_NOT_AVAILABLE;
        enter("STOPPED");
        /* enter() has stored and logged where the track stopped; only then does it go back to the
           start. The lock is held across both, so no other action sees the position in between. */
        move_to(0);
        return 0;
    }
    if (strcmp(action, "Seek") == 0) return seek(arg(args, "Unit"), arg(args, "Target"));
    if (strcmp(action, "Next") == 0 || strcmp(action, "Previous") == 0) return ILLEGAL_SEEK_TARGET;
    char duration[32], position[32];
    const int media = strcmp(playing, "NO_MEDIA_PRESENT") != 0;
    clock_text(media ? r.duration_ms : 0, duration, sizeof duration);
    clock_text(position_now(), position, sizeof position);
    const char *uri = r.uri ? r.uri : "", *metadata = r.metadata ? r.metadata : "";
    /* The value lists from here on follow the out-arguments in avt_actions one by one, so a change
       to the order of a table line has to be made here too. */
    if (strcmp(action, "GetTransportInfo") == 0) return reply(s, action, (const char *[]){playing, "OK", "1"});
    if (strcmp(action, "GetMediaInfo") == 0)
        return reply(s, action,
                     (const char *[]){media ? "1" : "0", duration, uri, metadata, "", "", "NETWORK", "NOT_IMPLEMENTED",
                                      "NOT_IMPLEMENTED"});
    if (strcmp(action, "GetPositionInfo") == 0)
        return reply(s, action,
                     (const char *[]){media ? "1" : "0", duration, metadata, uri, position, position, "2147483647",
                                      "2147483647"});
    if (strcmp(action, "GetDeviceCapabilities") == 0)
        return reply(s, action, (const char *[]){"NETWORK", "NOT_IMPLEMENTED", "NOT_IMPLEMENTED"});
    if (strcmp(action, "GetTransportSettings") == 0)
        return reply(s, action, (const char *[]){"NORMAL", "NOT_IMPLEMENTED"});
    return INVALID_ACTION;
}

/* --- RenderingControl and ConnectionManager ------------------------------- */

static void rcs_change(const char *variable, int value) {
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    UpnpkitLastChangeSet(rcs_changes, 0, variable, "Master", text);
}

/* UPnP booleans: 0/1, false/true, no/yes; -1 for anything else. */
static int parse_boolean(const char *text) {
    /* The row number is the value, so a match in the second row returns 1. Case does not matter,
       and the NULL of a missing argument matches nothing. */
    static const char *const names[2][3] = {{"0", "false", "no"}, {"1", "true", "yes"}};
    for (int value = 0; value < 2; value++)
        for (int i = 0; i < 3; i++)
            if (text && strcasecmp(text, names[value][i]) == 0) return value;
    return -1;
}

static int32_t rendering_control(const char *action, ActionArg *args) {
    const struct service *s = &services[1];
    char volume[16];
    snprintf(volume, sizeof volume, "%d", r.volume);
    if (strcmp(action, "ListPresets") == 0) return reply(s, action, (const char *[]){"FactoryDefaults"});
    if (strcmp(action, "SelectPreset") == 0) {
        const char *name = arg(args, "PresetName");
        if (!name || strcmp(name, "FactoryDefaults") != 0) return RCS_INVALID_NAME;
        rcs_change("Volume", r.volume = 30);
        rcs_change("Mute", r.mute = 0);
        return 0;
    }
    const char *channel = arg(args, "Channel");
    /* ListPresets and SelectPreset take no Channel, so they have to be handled above this check.
       An unknown action without a Channel is answered with 402 and not 401. */
    if (!channel || strcmp(channel, "Master") != 0) return INVALID_ARGS;
    if (strcmp(action, "GetMute") == 0) return reply(s, action, (const char *[]){r.mute ? "1" : "0"});
    if (strcmp(action, "GetVolume") == 0) return reply(s, action, (const char *[]){volume});
    if (strcmp(action, "SetMute") == 0) {
        int mute = parse_boolean(arg(args, "DesiredMute"));
        if (mute < 0) return INVALID_ARGS;
        rcs_change("Mute", r.mute = mute);
        return 0;
    }
    if (strcmp(action, "SetVolume") == 0) {
        const char *desired = arg(args, "DesiredVolume");
        char *end = NULL;
        long level = desired ? strtol(desired, &end, 10) : -1;
        /* Refuses a missing or empty text, anything behind the number and values outside 0 to 100.
           !desired has to come first, because end is still NULL in that case. */
        if (!desired || !*desired || *end || level < 0 || level > 100) return INVALID_ARGS;
        rcs_change("Volume", r.volume = (int)level);
        return 0;
    }
    return INVALID_ACTION;
}

static int32_t connection_manager(const char *action, ActionArg *args) {
    const struct service *s = &services[2];
    /* upnpd-host answers these two from the variables (answer-gets=1). */
    if (strcmp(action, "GetProtocolInfo") == 0 || strcmp(action, "GetCurrentConnectionIDs") == 0) return 0;
    if (strcmp(action, "GetCurrentConnectionInfo") == 0) {
        const char *id = arg(args, "ConnectionID");
        /* 0 is the only connection there is, the one start() sets in CurrentConnectionIDs. */
        if (!id || strcmp(id, "0") != 0) return CM_INVALID_CONNECTION;
        /* PeerConnectionID shares A_ARG_TYPE_ConnectionID with the in-argument: it takes the answer's value. */
        return reply(s, action, (const char *[]){"0", "0", "", "", "-1", "Input", "OK"});
    }
    return INVALID_ACTION;
}

/* Runs on the library's dispatcher thread, one action at a time. */
static int32_t on_action(void *context, UpnpkitDevice *d, const char *field3, const char *field5, const char *service,
                         const char *action, int arg_count, ActionArg *args) {
    (void)context, (void)d, (void)field3, (void)field5, (void)arg_count;
    if (!action) return INVALID_ACTION;
    /* Ends the program just as a SIGTERM from outside does: main takes the signal, leaves its loop
       and cleans up there instead of on this thread. */
    if (strcmp(action, "DEVICEDOWN") == 0) {
        kill(getpid(), SIGTERM);
        return 0;
    }
    const char *instance = arg(args, "InstanceID");
    int32_t result;
    /* Held for the whole action, answer included, so the state and position in a reply belong
       together and the URI text being sent is not freed meanwhile. */
    pthread_mutex_lock(&r.lock);
    /* ConnectionManager's actions have no InstanceID, so this comes before the check for one. A
       service that is neither this one nor RenderingControl is treated as AVTransport. */
    if (service && strcmp(service, CM) == 0)
        result = connection_manager(action, args);
    else if (!instance)
        result = INVALID_ARGS;
    else if (service && strcmp(service, RCS) == 0)
        result = strcmp(instance, "0") != 0 ? RCS_INVALID_INSTANCE_ID : rendering_control(action, args);
    else
        result = strcmp(instance, "0") != 0 ? INVALID_INSTANCE_ID : avtransport(action, args);
    pthread_mutex_unlock(&r.lock);
    return result;
}

static void on_restored(void *context, UpnpkitDevice *d, int result) {
    (void)context, (void)d;
    printf("media-renderer: offered again to a restarted daemon (result %d)\n", result);
}

/* --- Start ----------------------------------------------------------------- */

static int publish(const char *address) {
    int rc;
    char *description = description_of();
    rc = UpnpkitSetDataForURL(device, DESCRIPTION_PATH, description, (uint32_t)strlen(description), 0);
    free(description);
    /* A failure ends the loop with its code in rc, and a failed description skips the loop
       altogether. */
    for (size_t i = 0; i < SERVICE_COUNT && rc == UPNPAPI_OK; i++) {
        char path[64], *scpd = scpd_of(&services[i]);
        snprintf(path, sizeof path, "/media-renderer/%s.xml", services[i].name);
        rc = UpnpkitSetDataForURL(device, path, scpd, (uint32_t)strlen(scpd), 0);
        free(scpd);
    }
    if (rc != UPNPAPI_OK) return rc;
    /* GetProtocolInfo and GetCurrentConnectionIDs have no effect but their results. */
    if ((rc = UpnpkitSetInfo(device, "answer-gets=1")) != UPNPAPI_OK) return rc;
    /* The first subscribers get the initial state. */
    if ((rc = UpnpkitLastChangeFlush(avt_changes)) != UPNPAPI_OK ||
        (rc = UpnpkitLastChangeFlush(rcs_changes)) != UPNPAPI_OK)
        return rc;
    /* Comes last, when the documents and the initial state are in place, so that a control point
       can fetch them as soon as it learns of the device. */
    return UpnpkitPublish(device, DESCRIPTION_PATH, address);
}

static int start(const char *address) {
    int rc;
    if ((rc = UpnpkitAddDevice(DEVICE_ID, DEVICE_TYPE, NULL, NULL, 0, on_action, NULL, 2, 500, &device)) != UPNPAPI_OK)
        return rc;
    UpnpkitSetRestoredFunc(device, on_restored);
    if ((rc = UpnpkitLastChangeNew(device, AVT, UPNPKIT_AVT_NAMESPACE, &avt_changes)) != UPNPAPI_OK ||
        (rc = UpnpkitLastChangeNew(device, RCS, UPNPKIT_RCS_NAMESPACE, &rcs_changes)) != UPNPAPI_OK)
        return rc;
    /* TransportState has to agree with the state r starts in, and NumberOfTracks with the "0" that
       GetMediaInfo answers until a URI is set. */
    const char *const initial[][2] = {{"TransportState", "NO_MEDIA_PRESENT"},
                                      {"TransportStatus", "OK"},
                                      {"TransportPlaySpeed", "1"},
                                      {"CurrentPlayMode", "NORMAL"},
                                      {"PlaybackStorageMedium", "NETWORK"},
                                      {"NumberOfTracks", "0"},
                                      {"CurrentTransportActions", ""},
                                      {"AVTransportURI", ""}};
    for (size_t i = 0; i < sizeof initial / sizeof initial[0]; i++) avt_change(initial[i][0], initial[i][1]);
    rcs_change("Volume", r.volume);
    rcs_change("Mute", r.mute);
    UpnpkitLastChangeSet(rcs_changes, 0, "PresetNameList", NULL, "FactoryDefaults");
    if ((rc = UpnpkitSetVar(device, CM, "SourceProtocolInfo", "")) != UPNPAPI_OK ||
        (rc = UpnpkitSetVar(device, CM, "SinkProtocolInfo", SINK_PROTOCOLS)) != UPNPAPI_OK ||
        (rc = UpnpkitSetVar(device, CM, "CurrentConnectionIDs", "0")) != UPNPAPI_OK ||
        (rc = UpnpkitInitURLSupport(device, NULL, NULL, 0)) != UPNPAPI_OK)
        return rc;
    return publish(address);
}

int main(int argc, char **argv) {
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        fprintf(stderr, "usage: media-renderer [ADDRESS]\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (example_udn_announce(APP_NAME, udn) != 0) return 1;
    /* Every thread, the library's and the kit's among them, starts with
     * these blocked; main takes them with sigtimedwait. */
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    /* Has to precede UpnpapiInit, because a new thread inherits its creator's mask. SIGUSR1
       delivered to a thread without the block would end the process, as that is its default
       action. */
    pthread_sigmask(SIG_BLOCK, &signals, NULL);
    int rc = UpnpapiInit(APP_NAME);
    if (rc != UPNPAPI_OK) {
        fprintf(stderr, "media-renderer: UpnpapiInit failed with result code %d\n", rc);
        return 1;
    }
    if ((rc = start(argc == 2 ? argv[1] : "127.0.0.1")) != UPNPAPI_OK) {
        fprintf(stderr, "media-renderer: start failed with result code %d (is a daemon running?)\n", rc);
        if (device) UpnpkitRemoveDevice(device);
        UpnpapiDeinit();
        return 1;
    }
    printf("media-renderer: offered as %s\n", udn);
    for (;;) {
        /* Asleep until a signal, or until the playing track ends. */
        pthread_mutex_lock(&r.lock);
        /* -1 when nothing plays, exactly 0 once the track has reached its end, as position_now()
           is capped at the duration, and otherwise the milliseconds still to go. */
        long long left = strcmp(r.state, "PLAYING") == 0 ? r.duration_ms - position_now() : -1;
        if (left == 0) {
            /* The SIGUSR1 that enter() sends stays pending, so the sigtimedwait below returns at
               once and the next round works out the sleep for the new state. */
            enter("STOPPED");
            move_to(0);
        }
        pthread_mutex_unlock(&r.lock);
        /* 2500 ms become 2 seconds and 500000000 nanoseconds. With nothing playing, the hour is
           only an upper limit, since a signal ends the wait. */
        struct timespec wait = {left > 0 ? left / 1000 : 3600, left > 0 ? left % 1000 * 1000000 : 0};
        /* A signal sent after the unlock stays pending because it is blocked, so no change is lost
           between working out the wait and beginning it. A timeout and SIGUSR1 both just lead to
           another round. */
        int sig = sigtimedwait(&signals, NULL, &wait);
        if (sig == SIGINT || sig == SIGTERM) break;
    }
    UpnpkitRemoveDevice(device);
    UpnpapiDeinit();
    /* Freed after the device and the library are shut down, since actions read these texts. Both
       are NULL if no URI was ever set, which free() accepts. */
    free(r.uri);
    free(r.metadata);
    return 0;
}
