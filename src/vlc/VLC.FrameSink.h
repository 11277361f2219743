#ifndef VLC_FRAME_SINK_H
#define VLC_FRAME_SINK_H
/* What the player gives its libVLC video output module (a C plugin of libVLC): the memory of the frames
 * libVLC draws into, and the frames to show. The player publishes one on each media player as the address
 * variable VIMU_FRAME_SINK_VARIABLE; the module's pictures are these frames, so libVLC's converter writes
 * RV32 pixels (Width * 4 bytes per row) straight into them and nothing copies a frame again. */

#ifdef __cplusplus
extern "C" {
#endif

#define VIMU_FRAME_SINK_VARIABLE "vimu-frame-sink"
#define VIMU_FRAME_SINK_MODULE "vimu_frames"

typedef struct vimu_frame_sink {
  void* opaque;
  /* A frame of AWidth x AHeight; answers its pixels (never null) and a handle in *AFrame. The handle lives
   * until release_frame, which may come after the sink's owner is gone: it needs no opaque. */
  void* (*new_frame)(void* opaque, unsigned AWidth, unsigned AHeight, void** AFrame);
  void (*release_frame)(void* AFrame);
  /* Whether libVLC may draw into the frame now (nobody shows or paints it): nonzero when it may. */
  int (*lock_frame)(void* opaque, void* AFrame);
  /* The frame, drawn, at its time to show. */
  void (*display_frame)(void* opaque, void* AFrame);
} vimu_frame_sink;

#ifdef __cplusplus
}
#endif

#endif
