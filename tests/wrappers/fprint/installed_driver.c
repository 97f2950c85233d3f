/* A framework's driver built against an installed libtovkit through pkg-config: every tfs_*
 * function resolves from the installed library, and the ones that need no service answer as
 * without a device. Exits 0 when all did. */
#include <libtovkit.h>

#include <stdio.h>

typedef void (*Function)(void);

int main(void) {
    /* Taken by address, so that linking must find each one in the library. */
    const Function functions[] = {
        (Function)tfs_set_matcher_type, (Function)tfs_get_matcher_type, (Function)tfs_wait_for_service,
        (Function)tfs_dev_init,         (Function)tfs_dev_exit,         (Function)tfs_capture,
        (Function)tfs_enroll,           (Function)tfs_verify,           (Function)tfs_identify,
        (Function)tfs_get_img_datasize, (Function)tfs_get_img_height,   (Function)tfs_get_img_width,
        (Function)tfs_get_img_data,     (Function)tfs_free_img_data,    (Function)tfs_clean_handles,
    };
    int failed = 0;
    for (unsigned i = 0; i < sizeof functions / sizeof functions[0]; ++i) {
        if (functions[i] == NULL) {
            printf("function %u did not resolve\n", i);
            failed = 1;
        }
    }
    tfs_set_matcher_type(TFS_MATCHER_CAPTURE_ONLY);
    if (tfs_get_matcher_type() != TFS_MATCHER_CAPTURE_ONLY || g_MatcherType != TFS_MATCHER_CAPTURE_ONLY) {
        printf("the matcher type set is not the one read\n");
        failed = 1;
    }
    TfsDevice device = {0};
    if (tfs_capture(&device, 1) != TFS_ERROR || tfs_get_img_height(&device) != 0 || tfs_get_img_data(&device) != NULL) {
        printf("a device never initialised answered as one\n");
        failed = 1;
    }
    tfs_dev_exit(&device);
    printf(failed ? "installed libtovkit: FAILED\n" : "installed libtovkit: every tfs_* function resolved\n");
    return failed;
}
