/* A libVLC video output whose pictures are the player's frames: libVLC converts (and blends subtitles)
 * straight into the memory the page shows, so a frame is never copied after conversion. Used only when
 * asked for by name, and only for a media player that publishes a frame sink. */

#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include <stdlib.h>

#include <vlc_common.h>
#include <vlc_picture_pool.h>
#include <vlc_plugin.h>
#include <vlc_vout_display.h>

#include "VLC.FrameSink.h"

/* libVLC draws ahead into a few pictures while one is shown and one may be painted by the page. */
#define EXTRA_FRAMES 2
#define MAX_FRAMES 16

struct vout_display_sys_t {
  vimu_frame_sink* sink;
  picture_pool_t* pool;
};

/* What a picture carries: its frame, and what to do when libVLC drops the picture. */
struct picture_sys_t {
  vimu_frame_sink* sink;
  void* frame;
  void (*release_frame)(void*);
};

static void DestroyPicture(picture_t* pic) {
  picture_sys_t* fp = pic->p_sys;
  fp->release_frame(fp->frame);
  free(fp);
  free(pic);
}

static int LockPicture(picture_t* pic) {
  picture_sys_t* fp = pic->p_sys;
  return fp->sink->lock_frame(fp->sink->opaque, fp->frame) ? VLC_SUCCESS : VLC_EGENERIC;
}

static picture_t* NewPicture(vout_display_t* vd) {
  vimu_frame_sink* sink = vd->sys->sink;
  picture_sys_t* fp = malloc(sizeof(*fp));
  if (!fp) return NULL;
  fp->sink = sink;
  fp->release_frame = sink->release_frame;
  const unsigned width = vd->fmt.i_width, height = vd->fmt.i_height;
  picture_resource_t resource = {.p_sys = fp, .pf_destroy = DestroyPicture};
  resource.p[0].p_pixels = sink->new_frame(sink->opaque, width, height, &fp->frame);
  resource.p[0].i_lines = height;
  resource.p[0].i_pitch = width * 4;
  picture_t* pic = picture_NewFromResource(&vd->fmt, &resource);
  if (!pic) {
    fp->release_frame(fp->frame);
    free(fp);
  }
  return pic;
}

static picture_pool_t* Pool(vout_display_t* vd, unsigned count) {
  vout_display_sys_t* sys = vd->sys;
  if (sys->pool) return sys->pool;
  count += EXTRA_FRAMES;
  if (count > MAX_FRAMES) count = MAX_FRAMES;
  picture_t* pictures[MAX_FRAMES];
  unsigned made = 0;
  while (made < count && (pictures[made] = NewPicture(vd)) != NULL) ++made;
  if (made == 0) return NULL;
  picture_pool_configuration_t cfg = {.picture_count = made, .picture = pictures, .lock = LockPicture};
  sys->pool = picture_pool_NewExtended(&cfg);
  if (!sys->pool)
    for (unsigned i = 0; i < made; ++i) picture_Release(pictures[i]);
  return sys->pool;
}

static void Display(vout_display_t* vd, picture_t* pic, subpicture_t* sub) {
  picture_sys_t* fp = pic->p_sys;
  vd->sys->sink->display_frame(vd->sys->sink->opaque, fp->frame);
  picture_Release(pic);
  if (sub) subpicture_Delete(sub);
}

/* The frames keep the video's own size whatever the window: the page scales when it paints. */
static int Control(vout_display_t* vd, int query, va_list args) {
  (void)vd;
  (void)args;
  switch (query) {
    case VOUT_DISPLAY_CHANGE_DISPLAY_SIZE:
    case VOUT_DISPLAY_CHANGE_DISPLAY_FILLED:
    case VOUT_DISPLAY_CHANGE_ZOOM:
    case VOUT_DISPLAY_CHANGE_SOURCE_ASPECT:
    case VOUT_DISPLAY_CHANGE_SOURCE_CROP: return VLC_SUCCESS;
    default: return VLC_EGENERIC;
  }
}

static int Open(vlc_object_t* obj) {
  vout_display_t* vd = (vout_display_t*)obj;
  vimu_frame_sink* sink = var_InheritAddress(vd, VIMU_FRAME_SINK_VARIABLE);
  if (!sink) return VLC_EGENERIC;
  vout_display_sys_t* sys = calloc(1, sizeof(*sys));
  if (!sys) return VLC_ENOMEM;
  sys->sink = sink;

  /* RV32 in the byte order of a 24-bit X visual (blue first), the visible picture alone, upright. */
  video_format_t fmt;
  video_format_ApplyRotation(&fmt, &vd->fmt);
  fmt.i_chroma = VLC_CODEC_RGB32;
  fmt.i_rmask = 0xff0000;
  fmt.i_gmask = 0x00ff00;
  fmt.i_bmask = 0x0000ff;
  fmt.i_width = fmt.i_visible_width;
  fmt.i_height = fmt.i_visible_height;
  fmt.i_x_offset = 0;
  fmt.i_y_offset = 0;
  if (fmt.i_width == 0 || fmt.i_height == 0) {
    free(sys);
    return VLC_EGENERIC;
  }
  vd->fmt = fmt;
  vd->sys = sys;
  vd->pool = Pool;
  vd->prepare = NULL;
  vd->display = Display;
  vd->control = Control;
  return VLC_SUCCESS;
}

static void Close(vlc_object_t* obj) {
  vout_display_t* vd = (vout_display_t*)obj;
  if (vd->sys->pool) picture_pool_Release(vd->sys->pool);
  free(vd->sys);
}

vlc_module_begin()
  set_shortname("Vimu frames")
  set_description("Frames shown by the Vimu torrent player page")
  set_category(CAT_VIDEO)
  set_subcategory(SUBCAT_VIDEO_VOUT)
  set_capability("vout display", 0)
  set_callbacks(Open, Close)
vlc_module_end()
