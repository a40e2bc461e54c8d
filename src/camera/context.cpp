/*
 * Creates, frees and configures the per-camera context. Options live in two layers: a published
 * record (options) that other threads read and that writers replace, and the camera thread's own
 * copy conf, taken from the record kept in options_taken so that the texts conf points to stay
 * alive. Once per pass, context_take_options copies a newly published record and refreshes the
 * tracking record. alarm_snapshots is recomputed on each publish, so the SIGALRM handler only
 * reads an atomic.
 */
#include "camera/context.hpp"

#include <cstring>
#include <new>
#include <strings.h>

#include "base/util.hpp"

void context_init(context *cnt) {
    cnt->alg.noise = 255;
    cnt->lastrate = 25;
    cnt->track = track_template;
    output_init(&cnt->output);
    cnt->output.counts = &cnt->stats.files;
}

// The block is zeroed and the context is then built in place, so context_delete has to run the
// destructor by hand and release the memory with free rather than delete.
context *context_new() {
    void *mem = mymalloc(sizeof(context));
    memset(mem, 0, sizeof(context));
    auto *cnt = new (mem) context{};
    context_init(cnt);
    return cnt;
}

void context_delete(context *cnt) {
    if (!cnt) return;
    cnt->~context();
    free(cnt);
}

// alarm_snapshots is read from options before options is moved away. With null options, conf and
// the tracking record are left as they were.
void context_use_options(context *cnt, config_snapshot options) {
    conf_publish(cnt->options, options);
    cnt->alarm_snapshots = options && options->snapshot_interval != 0;
    cnt->options_taken = std::move(options);
    if (!cnt->options_taken) return;
    cnt->conf = *cnt->options_taken;
    context_apply_track_options(cnt);
}

// An empty owner aliasing &cnt->conf holds no reference, so the result is valid only while the
// context lives.
config_snapshot context_options(const context *cnt) {
    config_snapshot published = conf_take(cnt->options);
    if (published) return published;
    // Nothing published: the context's own record, held by nobody.
    return config_snapshot(config_snapshot(), &cnt->conf);
}

// Records are compared by identity: publishing the same record again counts as unchanged, and conf
// is copied only for a new one.
bool context_take_options(context *cnt) {
    config_snapshot published = conf_take(cnt->options);
    if (!published || published == cnt->options_taken) return false;
    cnt->options_taken = std::move(published);
    cnt->conf = *cnt->options_taken;
    context_apply_track_options(cnt);
    return true;
}

// The list is null-terminated and i is the context's index in it; thread 2, for example, selects
// only list[2].
int context_set_option(context **list, int thread, const char *name, const char *value,
                       const char *origin) {
    std::vector<conf_published *> targets;
    std::vector<context *> changed;
    for (int i = 0; list[i]; i++) {
        if (thread != 0 && i != thread) continue;
        targets.push_back(&list[i]->options);
        changed.push_back(list[i]);
    }
    int rc = conf_set(targets.data(), targets.size(), name, value, origin);
    // conf is not touched here; the camera thread picks the new record up in context_take_options.
    // alarm_snapshots is refreshed at once so SIGALRM follows the change.
    if (rc == 0)
        for (context *c : changed) {
            config_snapshot now = conf_take(c->options);
            c->alarm_snapshots = now && now->snapshot_interval != 0;
        }
    return rc;
}

// With nothing published, the value goes through the option's own copy check and straight into
// conf. Options of the thread type are refused with -2.
int context_set_own_option(context *cnt, const char *name, const char *value) {
    if (!conf_take(cnt->options)) {
        int i = config_param_index(name);
        if (i < 0 || config_params[i].type == conf_type::thread) return -2;
        conf_value checked;
        if (config_params[i].copy(&config_params[i], value, &checked, "camera thread") < 0)
            return -1;
        conf_store(&config_params[i], &cnt->conf, checked);
        context_apply_track_options(cnt);
        return 0;
    }
    // A one-entry list with thread 0 publishes to this context only, and the record is taken at
    // once.
    context *self[2] = {cnt, nullptr};
    int rc = context_set_option(self, 0, name, value, "camera thread");
    context_take_options(cnt);
    return rc;
}

void context_apply_track_options(context *cnt) {
    const config &conf = cnt->conf;
    trackoptions &track = cnt->track;
    // Only what changed: the control server may be moving the mount.
    auto set = [](auto &field, auto value) {
        if (field != value) field = value;
    };
    set(track.type, conf.track_type);
    set(track.active, static_cast<unsigned short>(conf.track_auto));
    set(track.port, conf.track_port);
    set(track.motorx, conf.track_motorx);
    set(track.motory, conf.track_motory);
    set(track.maxx, conf.track_maxx);
    set(track.maxy, conf.track_maxy);
    set(track.iomojo_id, conf.track_iomojo_id);
    set(track.step_angle_x, conf.track_step_angle_x);
    set(track.step_angle_y, conf.track_step_angle_y);
    set(track.move_wait, conf.track_move_wait);
    set(track.speed, conf.track_speed);
    set(track.stepsize, conf.track_stepsize);
}

// list holds the config each snapshot points to, not pointers into held, so growing held does not
// move them.
options_view context_list_options(context *const *list) {
    options_view view;
    for (int i = 0; list[i]; i++) {
        view.held.push_back(context_options(list[i]));
        view.list.push_back(view.held.back().get());
    }
    view.list.push_back(nullptr);
    return view;
}

unsigned short picmode_from_option(const char *output_normal) {
    // Matching ignores letter case, and null gives off.
    if (!output_normal) return PICMODE_OFF;
    if (!strcasecmp(output_normal, "on")) return PICMODE_ON;
    if (!strcasecmp(output_normal, "first")) return PICMODE_FIRST;
    if (!strcasecmp(output_normal, "best")) return PICMODE_BEST;
    if (!strcasecmp(output_normal, "center")) return PICMODE_CENTER;
    return PICMODE_OFF;
}

int boxmode_from_option(const char *locate) {
    // Unlike picmode_from_option, this match is case-sensitive.
    if (locate && !strcmp(locate, "on")) return BOXMODE_ON;
    if (locate && !strcmp(locate, "preview")) return BOXMODE_PREVIEW;
    return BOXMODE_OFF;
}
