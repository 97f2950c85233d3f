/* libtovkit: what a fingerprint framework's driver calls. Plain C (C99 and C++): the device record,
 * the results, the matcher types and the tfs_* functions. The README's section "A framework's
 * driver" says what each gives, how long it waits and who frees what; it is installed as
 * share/doc/libtovkit/README.md under the prefix that holds include/libtovkit.h (README.md at the
 * top of the source tree). Section "Installing" there says how to run the stand-in service and
 * virtual sensor for trying a driver without a sensor.
 *
 * The library prints its progress on the program's standard output ("Sensor ... plugged.",
 * "Waiting for finger swipe ..."). The exported int _PRINT_MSG_, 1 as loaded, turns that off when
 * set to 0 (declare it "extern int _PRINT_MSG_;" or look it up with dlsym). */
#ifndef TOVKIT_LIBTOVKIT_H
#define TOVKIT_LIBTOVKIT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The results of tfs_capture, tfs_enroll, tfs_verify and tfs_identify. */
enum {
    TFS_ERROR = -1,       /* error: no print, no service, bad arguments */
    TFS_NO_MATCH = 0,     /* verify, identify: the finger is not the stored one(s) */
    TFS_SUCCESS = 1,      /* match, enrollment done, image captured */
    TFS_FAILED = 2,       /* the enrollment failed; or the call does not fit the device's matcher type */
    TFS_MORE_SWIPES = 3,  /* enroll: the next swipe is wanted */
    TFS_RETRY = 100       /* the swipe gave no usable image: swipe again */
};

/* tfs_wait_for_service: the service or its sensors did not come up in time. */
#define TFS_SERVICE_NOT_FOUND 54

/* tfs_set_matcher_type, read once by tfs_dev_init. The type starts at 0, which tfs_dev_init refuses
 * with -1: set one of these first. */
typedef enum TfsMatcherType {
    TFS_MATCHER_NT = 1,          /* matcher 1, three swipes per enrollment */
    TFS_MATCHER_ORBIS = 2,       /* matcher 2 (its outside library must be present) */
    TFS_MATCHER_CAPTURE_ONLY = 3 /* tfs_capture only */
} TfsMatcherType;

/* A stored print (what tfs_enroll hands out, tfs_verify and tfs_identify take back): this many
 * header bytes, then the template; never longer than TFS_STORED_PRINT_MAX. tfs_identify compares
 * with at most TFS_IDENTIFY_MAX of them. */
#define TFS_STORED_PRINT_HEADER 53u
#define TFS_STORED_PRINT_MAX (TFS_STORED_PRINT_HEADER + 32768u)
#define TFS_IDENTIFY_MAX 10

struct SensorGroup;

/* The framework's record of one device: zero it before tfs_dev_init, pass it to every call. */
typedef struct TfsDevice {
    struct SensorGroup* group; /* set by tfs_dev_init, cleared by tfs_dev_exit */
    uint64_t lastImage;        /* the last image kept, read through tfs_get_img_* */
    void* enrollmentList;      /* the enrollment in progress */
} TfsDevice;

extern int g_MatcherType;

int tfs_set_matcher_type(int type);
int tfs_get_matcher_type(void);
int tfs_wait_for_service(void);
int tfs_dev_init(TfsDevice* device);
void tfs_dev_exit(TfsDevice* device);
int tfs_capture(TfsDevice* device, int first);
/* One swipe of an enrollment: first 1 starts one, swipeIndex 0, 1, 2. Gives TFS_MORE_SWIPES until the
 * last swipe, then TFS_SUCCESS with the stored print in *outRecord (the caller's, free it with free).
 * After TFS_RETRY the same swipe is asked again with the same swipeIndex; first may then be 0, as the
 * enrollment that a first swipe started goes on (1 starts it anew, which for swipe 0 is the same). */
int tfs_enroll(TfsDevice* device, int first, int swipeIndex, uint8_t** outRecord, uint32_t* outLength);
int tfs_verify(TfsDevice* device, const uint8_t* record, int length);
int tfs_identify(TfsDevice* device, const uint8_t* const* records, const int* lengths, int* outIndex, int count);
uint32_t tfs_get_img_datasize(TfsDevice* device);
uint32_t tfs_get_img_height(TfsDevice* device);
uint32_t tfs_get_img_width(TfsDevice* device);
uint8_t* tfs_get_img_data(TfsDevice* device);
void tfs_free_img_data(uint8_t* data);
void tfs_clean_handles(TfsDevice* device);

#ifdef __cplusplus
}
#endif

#endif /* TOVKIT_LIBTOVKIT_H */
