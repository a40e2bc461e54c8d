// /status.json and /metrics of a control server serving contexts whose
// figures the test set: read by Python's JSON parser and by promtool, under
// the server's authentication.

#include "webhttpd_fixture.hpp"

#include "control/status_readers.hpp"

namespace webhttpd_test {
namespace {

using status_readers::metric_samples;
using status_readers::parse_json;
using status_readers::promtool_check;

constexpr long long kSecond = 1000000000LL;
constexpr long long kEventStart = 1766000000; // a wall-clock second

class Status : public ControlServer {
  protected:
    // Camera 1: a network camera with credentials in its URL, running,
    // delivering 4 frames a second for the last 10 seconds, in its second
    // event, detection paused. Camera 2: a device camera whose thread is not
    // running and whose target_dir does not exist yet.
    void cameras() {
        make_list(2);
        set(1, "netcam_url", "http://admin:s3cr@t@cam.example:8080/video.mjpeg?x=@");
        set(1, "target_dir", dir);
        set(2, "videodevice", "/dev/video7");
        set(2, "target_dir", dir + "/not/made/yet");

        camera_stats *s = &list[1]->stats;
        long long now = camera_stats_now_ns();
        for (int k = 40; k >= 1; k--)
            camera_stats_frame(s, now - k * kSecond / 4);
        for (int i = 0; i < 5; i++)
            camera_stats_missed(s);
        camera_stats_event_started(s, kEventStart - 100);
        camera_stats_event_started(s, kEventStart);
        camera_stats_event_state(s, 3, true);
        s->files.pictures += 7;
        s->files.movies += 2;
        s->changed_pixels = 1234;
        s->stream_clients = 2;
        camera_stats_pass(s, 800);     // up to 1 ms
        camera_stats_pass(s, 30000);   // up to 50 ms
        camera_stats_pass(s, 9000000); // beyond every bound
        list[1]->running = 1;
        list[1]->pause = 1;
        list[2]->running = 0;
    }

    std::map<std::string, std::string> status_json(const std::string &headers = "") {
        std::string reply = get("/status.json", headers);
        EXPECT_EQ(reply.rfind(ok_response_json, 0), 0u) << reply;
        std::map<std::string, std::string> doc;
        std::string error;
        EXPECT_TRUE(parse_json(body_of(reply), path("scratch"), &doc, &error)) << error << "\n"
                                                                               << body_of(reply);
        return doc;
    }

    static std::string quoted(const std::string &text) { return "\"" + text + "\""; }
};

TEST_F(Status, JsonHasTheStateAndFiguresOfEveryCamera) {
    cameras();
    start(true);
    std::map<std::string, std::string> doc = status_json();
    SCOPED_TRACE(get("/status.json"));

    EXPECT_EQ(doc["version"], quoted(TAVRIK_VERSION));
    EXPECT_GE(atof(doc["uptime_seconds"].c_str()), 0);
    EXPECT_EQ(doc["cameras.#"], "2"); // the main context is not a camera

    EXPECT_EQ(doc["cameras.0.thread"], "1");
    EXPECT_EQ(doc["cameras.0.config_file"], quoted(path("cam1.conf")));
    EXPECT_EQ(doc["cameras.0.source"], quoted("http://*****@cam.example:8080/video.mjpeg?x=@"));
    EXPECT_EQ(doc["cameras.0.running"], "true");
    EXPECT_EQ(doc["cameras.0.connection"], quoted("Connection OK"));
    EXPECT_EQ(doc["cameras.0.connected"], "true");
    EXPECT_EQ(doc["cameras.0.paused"], "true");
    double age = atof(doc["cameras.0.last_frame_age_seconds"].c_str());
    EXPECT_GE(age, 0.2);
    EXPECT_LT(age, 5);
    EXPECT_EQ(doc["cameras.0.frames"], "40");
    EXPECT_EQ(doc["cameras.0.frames_missed"], "5");
    // 36 to 40 frames in the last ten whole seconds.
    double rate = atof(doc["cameras.0.frame_rate"].c_str());
    EXPECT_GE(rate, 3.5);
    EXPECT_LE(rate, 4.0);
    EXPECT_EQ(doc["cameras.0.pictures"], "7");
    EXPECT_EQ(doc["cameras.0.movies"], "2");
    EXPECT_EQ(doc["cameras.0.events"], "2");
    EXPECT_EQ(doc["cameras.0.event_number"], "3");
    EXPECT_EQ(doc["cameras.0.event_in_progress"], "true");
    EXPECT_EQ(doc["cameras.0.last_event_time"], std::to_string(kEventStart));
    EXPECT_EQ(doc["cameras.0.changed_pixels"], "1234");
    EXPECT_EQ(doc["cameras.0.stream_clients"], "2");
    EXPECT_EQ(doc["cameras.0.target_dir"], quoted(dir));
    EXPECT_GT(atoll(doc["cameras.0.target_dir_free_bytes"].c_str()), 0);

    EXPECT_EQ(doc["cameras.1.thread"], "2");
    EXPECT_EQ(doc["cameras.1.source"], quoted("/dev/video7"));
    EXPECT_EQ(doc["cameras.1.running"], "false");
    EXPECT_EQ(doc["cameras.1.connection"], quoted("NOT RUNNING"));
    EXPECT_EQ(doc["cameras.1.connected"], "false");
    EXPECT_EQ(doc["cameras.1.last_frame_age_seconds"], "null");
    EXPECT_EQ(doc["cameras.1.frames"], "0");
    EXPECT_EQ(doc["cameras.1.frame_rate"], "0.0");
    EXPECT_EQ(doc["cameras.1.last_event_time"], "null");
    EXPECT_EQ(doc["cameras.1.event_in_progress"], "false");
    // The folder the files will go to, where it will be made.
    EXPECT_GT(atoll(doc["cameras.1.target_dir_free_bytes"].c_str()), 0);

    // The same truth as detection/connection, in both output modes.
    list[1]->lost_connection = 1;
    EXPECT_EQ(status_json()["cameras.0.connection"], quoted("Lost connection"));
    EXPECT_EQ(status_json()["cameras.0.connected"], "false");
    set(0, "control_html_output", "off");
    EXPECT_EQ(body_of(get("/1/detection/connection")), "Thread 1 Lost connection\n");
    EXPECT_EQ(status_json()["cameras.0.connection"], quoted("Lost connection"));
}

TEST_F(Status, CredentialsOfTheSourceAreNeverShown) {
    cameras();
    start(false);
    std::string body = body_of(get("/status.json"));
    EXPECT_EQ(body.find("admin"), std::string::npos) << body;
    EXPECT_EQ(body.find("s3cr"), std::string::npos) << body;

    struct {
        const char *url, *device, *shown;
    } cases[] = {
        {"http://user:pass@host:81/a.jpg", nullptr, "http://*****@host:81/a.jpg"},
        {"ftp://user@host/pic.jpg", nullptr, "ftp://*****@host/pic.jpg"},
        {"http://u:p@ss@host/x", nullptr, "http://*****@host/x"},
        {"http://host/cgi?user=@x", nullptr, "http://host/cgi?user=@x"},
        {"http://host@", nullptr, "http://*****@"},
        {"file:///srv/cam/pic.jpg", nullptr, "file:///srv/cam/pic.jpg"},
        {"no-scheme@host", nullptr, "no-scheme@host"},
        {nullptr, "/dev/video1", "/dev/video1"},
        {"", "/dev/video2", "/dev/video2"},
        {nullptr, nullptr, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(httpd_masked_source(c.url, c.device), c.shown) << (c.url ? c.url : "(none)");
}

// Texts of the operator's files go into the document as they are, escaped
// where JSON needs it; bytes that are not UTF-8 do not break it.
TEST_F(Status, OddFileNamesStayValidJson) {
    make_list(0);
    const std::string name = dir + "/q\"b\\s\nt\tc\x01 caf\xc3\xa9 \xff\xfe end.conf";
    config *record = conf_new();
    record->conf_filename = mystrdup(name.c_str());
    context_use_options(list[0], conf_snapshot(*record));
    conf_delete(record);
    start(false);
    std::map<std::string, std::string> doc = status_json();
    // The main context is the camera when it is the only context.
    EXPECT_EQ(doc["cameras.#"], "1");
    EXPECT_EQ(doc["cameras.0.thread"], "0");
    EXPECT_EQ(
        doc["cameras.0.config_file"],
        quoted(dir + "/q\\\"b\\\\s\\nt\\tc\\u0001 caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd end.conf"));
}

TEST_F(Status, MetricsPassPromtoolAndCarryTheFigures) {
    cameras();
    start(true);
    std::string reply = get("/metrics");
    ASSERT_EQ(reply.rfind(ok_response_metrics, 0), 0u) << reply;
    std::string text = body_of(reply);
    std::string report;
    EXPECT_EQ(promtool_check(text, path("scratch"), &report), 0) << report << "\n" << text;
    EXPECT_EQ(report, "") << text;

    std::map<std::string, std::string> m = metric_samples(text);
    SCOPED_TRACE(text);
    EXPECT_EQ(m["tavrik_build_info{version=\"" TAVRIK_VERSION "\"}"], "1");
    EXPECT_EQ(m.count("tavrik_uptime_seconds"), 1u);
    const std::map<std::string, std::string> expected = {
        {"tavrik_camera_running{camera=\"1\"}", "1"},
        {"tavrik_camera_running{camera=\"2\"}", "0"},
        {"tavrik_camera_connected{camera=\"1\"}", "1"},
        {"tavrik_camera_connected{camera=\"2\"}", "0"},
        {"tavrik_camera_paused{camera=\"1\"}", "1"},
        {"tavrik_camera_frames_total{camera=\"1\"}", "40"},
        {"tavrik_camera_frames_total{camera=\"2\"}", "0"},
        {"tavrik_camera_frames_missed_total{camera=\"1\"}", "5"},
        {"tavrik_camera_pictures_total{camera=\"1\"}", "7"},
        {"tavrik_camera_movies_total{camera=\"1\"}", "2"},
        {"tavrik_camera_events_total{camera=\"1\"}", "2"},
        {"tavrik_camera_event_number{camera=\"1\"}", "3"},
        {"tavrik_camera_event_in_progress{camera=\"1\"}", "1"},
        {"tavrik_camera_last_event_start_timestamp_seconds{camera=\"1\"}",
         std::to_string(kEventStart)},
        {"tavrik_camera_changed_pixels{camera=\"1\"}", "1234"},
        {"tavrik_camera_stream_clients{camera=\"1\"}", "2"},
        {"tavrik_camera_pass_duration_seconds_bucket{camera=\"1\",le=\"0.001\"}", "1"},
        {"tavrik_camera_pass_duration_seconds_bucket{camera=\"1\",le=\"0.025\"}", "1"},
        {"tavrik_camera_pass_duration_seconds_bucket{camera=\"1\",le=\"0.05\"}", "2"},
        {"tavrik_camera_pass_duration_seconds_bucket{camera=\"1\",le=\"2.5\"}", "2"},
        {"tavrik_camera_pass_duration_seconds_bucket{camera=\"1\",le=\"+Inf\"}", "3"},
        {"tavrik_camera_pass_duration_seconds_count{camera=\"1\"}", "3"},
        {"tavrik_camera_pass_duration_seconds_sum{camera=\"1\"}", "9.030800"},
        {"tavrik_camera_pass_duration_seconds_count{camera=\"2\"}", "0"},
    };
    for (const auto &[sample, value] : expected)
        EXPECT_EQ(m[sample], value) << sample;
    double rate = atof(m["tavrik_camera_frame_rate_frames_per_second{camera=\"1\"}"].c_str());
    EXPECT_GE(rate, 3.5);
    EXPECT_LE(rate, 4.0);
    EXPECT_EQ(m.count("tavrik_camera_last_frame_age_seconds{camera=\"1\"}"), 1u);
    // No frame and no event yet: no sample rather than a made-up value.
    EXPECT_EQ(m.count("tavrik_camera_last_frame_age_seconds{camera=\"2\"}"), 0u);
    EXPECT_EQ(m.count("tavrik_camera_last_event_start_timestamp_seconds{camera=\"2\"}"), 0u);
    EXPECT_GT(atof(m["tavrik_camera_target_dir_free_bytes{camera=\"2\"}"].c_str()), 0);
    // Nothing for the main context when there are camera files.
    EXPECT_EQ(m.count("tavrik_camera_running{camera=\"0\"}"), 0u);
}

// Both pages change nothing, so a page of another site may read them (its
// script still cannot read the reply across origins), but they are behind
// the password like every page.
TEST_F(Status, BothAnswerOnlyWithTheCredential) {
    cameras();
    start(false, "admin:secret");
    const std::string credential = "Authorization: Basic YWRtaW46c2VjcmV0\r\n";
    for (const char *page : {"/status.json", "/metrics"}) {
        SCOPED_TRACE(page);
        EXPECT_EQ(get(page), request_auth_response_template);
        EXPECT_EQ(get(page, "Authorization: Basic YWRtaW46d3Jvbmc=\r\n"),
                  request_auth_response_template);
        const char *ok = std::string(page) == "/metrics" ? ok_response_metrics : ok_response_json;
        EXPECT_EQ(get(page, credential).rfind(ok, 0), 0u);
        EXPECT_EQ(get(page, credential + "Sec-Fetch-Site: cross-site\r\n").rfind(ok, 0), 0u);
    }
    // Only the exact paths.
    EXPECT_EQ(get("/status.json/", credential), not_found_response_valid_raw);
    EXPECT_EQ(get("/metrics?x=1", credential), not_found_response_valid_raw);
}

} // namespace
} // namespace webhttpd_test
