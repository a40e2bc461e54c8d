#!/usr/bin/python3
"""A real RTSP camera for the tests: GStreamer's RTSP server streaming a
test scene with a moving ball.

Binds 127.0.0.1 (on --port, or a free port) and prints "PORT <n>" on its
first line once it listens. The stream is at /cam.

  --codec h264|h265|mjpeg   payload (x264enc, x265enc, jpegenc)
  --protocols tcp|udp|both  RTP transports the server accepts
  --user U --password P     Digest login (MD5, as GStreamer offers it)
  --slices N                H.264 slices per picture; with more than one,
                            GStreamer's payloader repeats the parameter sets
                            before every slice of a key frame, which splits
                            the key frame for libavformat's parser
"""
import argparse
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

ENCODERS = {
    # A key frame every second, and the parameter sets with every key frame
    # as real cameras send them.
    "h264": "x264enc tune=zerolatency speed-preset=ultrafast key-int-max={fps} "
            "sliced-threads=false option-string=slices={slices} "
            "! video/x-h264,profile=baseline ! rtph264pay name=pay0 pt=96 config-interval=-1",
    "h265": "x265enc tune=zerolatency speed-preset=ultrafast key-int-max={fps} "
            "! rtph265pay name=pay0 pt=96 config-interval=-1",
    "mjpeg": "jpegenc quality=85 ! rtpjpegpay name=pay0 pt=26",
}

PROTOCOLS = {
    "tcp": GstRtsp.RTSPLowerTrans.TCP,
    "udp": GstRtsp.RTSPLowerTrans.UDP,
    "both": GstRtsp.RTSPLowerTrans.TCP | GstRtsp.RTSPLowerTrans.UDP,
}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--codec", choices=sorted(ENCODERS), default="h264")
    p.add_argument("--width", type=int, default=320)
    p.add_argument("--height", type=int, default=240)
    p.add_argument("--fps", type=int, default=15)
    p.add_argument("--protocols", choices=sorted(PROTOCOLS), default="both")
    p.add_argument("--slices", type=int, default=1)
    p.add_argument("--user")
    p.add_argument("--password")
    a = p.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(a.port))

    launch = ("( videotestsrc is-live=true pattern=ball motion=sweep "
              "! video/x-raw,format=I420,width={w},height={h},framerate={fps}/1 "
              "! " + ENCODERS[a.codec] + " )").format(w=a.width, h=a.height, fps=a.fps,
                                                      slices=a.slices)
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch)
    factory.set_shared(True)
    factory.set_protocols(PROTOCOLS[a.protocols])

    if a.user is not None:
        auth = GstRtspServer.RTSPAuth()
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", a.user)
        auth.add_digest(a.user, a.password or "", token)
        server.set_auth(auth)
        factory.add_role_from_structure(Gst.Structure.from_string(
            a.user + ", media.factory.access=(boolean)true, "
            "media.factory.construct=(boolean)true")[0])

    server.get_mount_points().add_factory("/cam", factory)
    if server.attach(None) == 0:
        print("cannot listen", file=sys.stderr)
        return 1
    print("PORT %d" % server.get_bound_port(), flush=True)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
