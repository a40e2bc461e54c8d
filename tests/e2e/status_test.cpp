// The real binary's /status.json and /metrics while it watches a file camera:
// the figures follow the frames, an event, a stream client, a pause and a
// camera that goes away; a real Prometheus server scrapes the metrics.

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "control/status_readers.hpp"
#include "control/webhttpd_fixture.hpp"
#include "e2e/file_camera.hpp"
#include "support/tavrik_process.hpp"

namespace {

using e2e::file_camera;
using status_readers::metric_samples;
using status_readers::parse_json;
using status_readers::promtool_check;
using webhttpd_test::body_of;
using webhttpd_test::connect_to;
using webhttpd_test::read_all;
using webhttpd_test::send_all;

using json_doc = std::map<std::string, std::string>;

class StatusRun : public ::testing::Test {
  protected:
    void SetUp() override {
        // File camera paths allow only letters, digits and "/_.".
        ASSERT_FALSE(camdir.empty());
        cam = std::make_unique<file_camera>(camdir + "/cam.jpg");
        out = proc.path("out");
        port = webhttpd_test::free_port();
        ASSERT_GT(port, 0);
    }

    void TearDown() override {
        cam.reset();
        proc.stop(15);
        if (HasFailure()) ADD_FAILURE() << "daemon log:\n" << proc.log();
    }

    // One frame a second from the file camera (which hands over a new
    // picture at most every half second), plain-text control replies.
    void start(const std::string &extra) {
        cam->start(scene_frame{});
        proc.write_file("tavrik.conf", "netcam_url file://" + camdir + "/cam.jpg\nframerate 2\n" +
                                           "minimum_frame_time 1\ntarget_dir " + out +
                                           "\ntext_right\nquiet on\n" + "control_port " +
                                           std::to_string(port) + "\ncontrol_html_output off\n" +
                                           extra);
        ASSERT_TRUE(proc.start({"-n", "-d", "6", "-c", proc.path("tavrik.conf")}));
        ASSERT_TRUE(proc.wait_for_log("] Thread 1 started", 15)) << proc.log();
        ASSERT_TRUE(wait_listening(port, 15));
    }

    std::string get(const std::string &path, const std::string &headers = "") {
        int fd = connect_to(port);
        if (fd < 0) return "<no connection>";
        send_all(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
        std::string reply = read_all(fd);
        close(fd);
        return reply;
    }

    json_doc status() {
        std::string reply = get("/status.json");
        json_doc doc;
        std::string error;
        EXPECT_TRUE(parse_json(body_of(reply), proc.path("scratch"), &doc, &error)) << error << "\n"
                                                                                    << reply;
        return doc;
    }

    // Polls the status until pred holds; the last document read.
    template <class P> json_doc status_until(P pred, double seconds) {
        json_doc doc = status();
        for (double t = 0; t < seconds && !pred(doc); t += 0.25) {
            sleep_seconds(0.25);
            doc = status();
        }
        return doc;
    }

    static long long num(json_doc &doc, const std::string &key) { return atoll(doc[key].c_str()); }

    tavrik_process proc;
    e2e::camera_dir folder{"tavrik_status_"};
    const std::string &camdir = folder.path;
    std::string out;
    int port = -1;
    std::unique_ptr<file_camera> cam;
};

TEST_F(StatusRun, FiguresFollowFramesEventsClientsAndALostCamera) {
    int stream_port = webhttpd_test::free_port();
    ASSERT_GT(stream_port, 0);
    start("gap 2\nwebcam_port " + std::to_string(stream_port) + "\nwebcam_maxrate 5\n");

    // Frames arrive: the count moves, the rate and age say one a second.
    json_doc s = status_until([](json_doc &d) { return num(d, "cameras.0.frames") >= 3; }, 20);
    ASSERT_GE(num(s, "cameras.0.frames"), 3);
    EXPECT_EQ(s["version"], "\"3.2.12\"");
    EXPECT_EQ(s["cameras.#"], "1");
    EXPECT_EQ(s["cameras.0.thread"], "0");
    EXPECT_EQ(s["cameras.0.config_file"], "\"" + proc.path("tavrik.conf") + "\"");
    EXPECT_EQ(s["cameras.0.source"], "\"file://" + camdir + "/cam.jpg\"");
    EXPECT_EQ(s["cameras.0.running"], "true");
    EXPECT_EQ(s["cameras.0.connection"], "\"Connection OK\"");
    EXPECT_EQ(s["cameras.0.paused"], "false");
    EXPECT_EQ(s["cameras.0.events"], "0");
    EXPECT_EQ(s["cameras.0.event_in_progress"], "false");
    long long frames = num(s, "cameras.0.frames");
    sleep_seconds(4);
    s = status();
    EXPECT_GE(num(s, "cameras.0.frames"), frames + 2);
    double rate = atof(s["cameras.0.frame_rate"].c_str());
    EXPECT_GT(rate, 0.4);
    EXPECT_LT(rate, 1.6);
    EXPECT_LT(atof(s["cameras.0.last_frame_age_seconds"].c_str()), 3);

    // A client of the live stream.
    int client = connect_to(stream_port);
    ASSERT_GE(client, 0);
    s = status_until([](json_doc &d) { return d["cameras.0.stream_clients"] == "1"; }, 10);
    EXPECT_EQ(s["cameras.0.stream_clients"], "1");
    close(client);
    s = status_until([](json_doc &d) { return d["cameras.0.stream_clients"] == "0"; }, 10);
    EXPECT_EQ(s["cameras.0.stream_clients"], "0");

    // An event: in progress while the square moves, counted when it ends.
    // Detection starts after the first 2 x framerate frames.
    s = status_until([](json_doc &d) { return num(d, "cameras.0.frames") >= 8; }, 20);
    int first_event = static_cast<int>(num(s, "cameras.0.event_number"));
    time_t before = time(nullptr);
    cam->moving(60);
    s = status_until([](json_doc &d) { return d["cameras.0.event_in_progress"] == "true"; }, 15);
    EXPECT_EQ(s["cameras.0.event_in_progress"], "true");
    EXPECT_EQ(s["cameras.0.events"], "1");
    EXPECT_EQ(num(s, "cameras.0.event_number"), first_event);
    EXPECT_GT(num(s, "cameras.0.changed_pixels"), 1500);
    EXPECT_GE(num(s, "cameras.0.last_event_time"), before - 1);
    EXPECT_LE(num(s, "cameras.0.last_event_time"), time(nullptr));
    cam->still();
    s = status_until([](json_doc &d) { return d["cameras.0.event_in_progress"] == "false"; }, 20);
    EXPECT_EQ(s["cameras.0.event_in_progress"], "false");
    EXPECT_EQ(s["cameras.0.events"], "1");
    EXPECT_EQ(num(s, "cameras.0.event_number"), first_event + 1);
    // Every picture announced is a file on disk.
    size_t on_disk = e2e::list_files(out, ".jpg").size();
    EXPECT_GT(on_disk, 0u);
    EXPECT_EQ(num(s, "cameras.0.pictures"), static_cast<long long>(on_disk));
    EXPECT_EQ(s["cameras.0.movies"], "0");

    // The metrics say the same, in a form promtool accepts.
    std::string metrics = body_of(get("/metrics"));
    std::string report;
    EXPECT_EQ(promtool_check(metrics, proc.path("scratch"), &report), 0) << report << metrics;
    std::map<std::string, std::string> m = metric_samples(metrics);
    EXPECT_EQ(m["tavrik_camera_events_total{camera=\"0\"}"], "1") << metrics;
    EXPECT_EQ(m["tavrik_camera_pictures_total{camera=\"0\"}"], std::to_string(on_disk));
    EXPECT_GE(atoll(m["tavrik_camera_frames_total{camera=\"0\"}"].c_str()),
              num(s, "cameras.0.frames"));
    EXPECT_GT(atoll(m["tavrik_camera_pass_duration_seconds_count{camera=\"0\"}"].c_str()), 0);

    // Paused through the control server.
    EXPECT_EQ(body_of(get("/0/detection/pause")), "Thread 0 Detection paused\nDone\n");
    EXPECT_EQ(status()["cameras.0.paused"], "true");
    EXPECT_EQ(body_of(get("/0/detection/start")), "Thread 0 Detection resumed\nDone\n");

    // The camera goes away: frames stop at once, and the connection counts as
    // lost once the picture has been missing for 30 seconds, as
    // detection/connection says.
    cam->remove();
    sleep_seconds(2);
    long long last_frames = num(s = status(), "cameras.0.frames");
    s = status_until([](json_doc &d) { return d["cameras.0.connected"] == "false"; }, 45);
    EXPECT_EQ(s["cameras.0.connected"], "false");
    EXPECT_EQ(s["cameras.0.connection"], "\"Lost connection\"");
    EXPECT_EQ(body_of(get("/0/detection/connection")), "Thread 0 Lost connection\n");
    EXPECT_LE(num(s, "cameras.0.frames"), last_frames + 1);
    EXPECT_GT(num(s, "cameras.0.frames_missed"), 20);
    EXPECT_GT(atof(s["cameras.0.last_frame_age_seconds"].c_str()), 25);
    EXPECT_EQ(s["cameras.0.frame_rate"], "0.0");
}

// A Prometheus server, started on loopback, scrapes the daemon through its
// password and reports the target up with the camera's frames.
TEST_F(StatusRun, PrometheusScrapesTheMetrics) {
    int prom_port = webhttpd_test::free_port();
    ASSERT_GT(prom_port, 0);
    start("control_authentication scraper:pa55word\n");
    proc.write_file("prometheus.yml", "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                      "scrape_configs:\n  - job_name: tavrik\n    basic_auth:\n"
                                      "      username: scraper\n      password: pa55word\n"
                                      "    static_configs:\n      - targets: ['127.0.0.1:" +
                                          std::to_string(port) + "']\n");
    pid_t prom =
        spawn_logged({"/usr/bin/prometheus", "--config.file=" + proc.path("prometheus.yml"),
                      "--storage.tsdb.path=" + proc.path("prometheus-data"),
                      "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)},
                     proc.path("prometheus.log"), SIGTERM);
    ASSERT_GT(prom, 0);

    std::string base = "http://127.0.0.1:" + std::to_string(prom_port);
    json_doc targets, query;
    std::string error;
    for (int i = 0; i < 240; i++) {
        sleep_seconds(0.25);
        std::string text = webhttpd_test::run_curl({"-s", base + "/api/v1/targets"});
        if (text.empty() || !parse_json(text, proc.path("scratch"), &targets, &error)) continue;
        if (targets["data.activeTargets.0.health"] != "\"up\"") continue;
        text = webhttpd_test::run_curl({"-s", "-G", base + "/api/v1/query", "--data-urlencode",
                                        "query=tavrik_camera_frames_total{camera=\"0\"}"});
        if (parse_json(text, proc.path("scratch"), &query, &error) &&
            query["data.result.#"] == "1" && atoll(query["data.result.0.value.1"].c_str() + 1) > 0)
            break;
    }
    kill(prom, SIGTERM);
    waitpid(prom, nullptr, 0);
    EXPECT_EQ(targets["data.activeTargets.0.health"], "\"up\"")
        << targets["data.activeTargets.0.lastError"] << "\n"
        << webhttpd_test::read_file(proc.path("prometheus.log"));
    EXPECT_EQ(targets["data.activeTargets.0.labels.job"], "\"tavrik\"");
    ASSERT_EQ(query["data.result.#"], "1");
    // The value comes as a JSON string: "\"12\"".
    EXPECT_GT(atoll(query["data.result.0.value.1"].c_str() + 1), 0);
    EXPECT_EQ(query["data.result.0.metric.camera"], "\"0\"");
}

} // namespace
