// What a copy carries besides its bytes on Linux: owner and group, the
// extended attributes (the ACL and the capabilities among them), the inode
// flags and the mode, given to the copy and checked on it. Calls the system
// through retrying.

#include "held_target.h"
#include "posix_internal.h"

#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>

// The extended attributes of the two files: names, each ending in a zero,
// and one value at a time. The system holds none longer than 64 KiB. Kept on
// the stack of platform_carry_metadata and passed along.
enum { ATTRIBUTES_SIZE = 65536 };
struct attribute_lists {
	char original_names[ATTRIBUTES_SIZE];
	long original_length;  // bytes of original_names in use
	bool original_kept;    // the original's file system keeps attributes
	char copy_names[ATTRIBUTES_SIZE];
	char original_value[ATTRIBUTES_SIZE];
	char copy_value[ATTRIBUTES_SIZE];
};

// The attributes set in a step of their own: the access ACL after the mode,
// which rewrites its mask; the capabilities last, since a write or a change
// of owner clears them.
enum { ATTRIBUTE_PLAIN = 0, ATTRIBUTE_ACL = 1, ATTRIBUTE_CAPABILITY = 2 };
static const char access_list[] = "system.posix_acl_access";
static const char capability[] = "security.capability";

static int kind_of_attribute(const char *name)
{
	if (strcmp(name, access_list) == 0)
		return ATTRIBUTE_ACL;
	return strcmp(name, capability) == 0 ? ATTRIBUTE_CAPABILITY : ATTRIBUTE_PLAIN;
}

// The length of the names of fd's extended attributes, or -1. A file system
// that keeps none has none to list, and kept says which it is.
static long attribute_names(int fd, char *names, bool *kept)
{
	ssize_t length = retrying([=] { return flistxattr(fd, names, ATTRIBUTES_SIZE); });
	*kept = !(length < 0 && errno == EOPNOTSUPP);
	return *kept ? (long)length : 0;
}

static bool listed(const char *names, long length, const char *name)
{
	for (const char *at = names; at < names + length; at += strlen(at) + 1)
		if (strcmp(at, name) == 0)
			return true;
	return false;
}

// Removes from the copy what the original lacks, such as the access ACL
// that a folder's default ACL gives every new file.
static int remove_extra_attributes(int copy_fd, attribute_lists *lists)
{
	bool kept;
	long length = attribute_names(copy_fd, lists->copy_names, &kept);
	// One file system holds both: it keeps attributes for both or for neither.
	if (length < 0 || kept != lists->original_kept)
		return -1;
	const char *names = lists->copy_names;
	for (const char *at = names; at < names + length; at += strlen(at) + 1)
		if (!listed(lists->original_names, lists->original_length, at) &&
		    retrying([=] { return fremovexattr(copy_fd, at); }) != 0)
			return -1;
	return 0;
}

// 1 when the copy has the original's value of the attribute, 0 when not,
// -1 when the original's cannot be read; the value is left in original_value.
static int attribute_matches(int original_fd, int copy_fd, const char *name,
			     attribute_lists *lists, ssize_t *size)
{
	char *original = lists->original_value, *copy = lists->copy_value;
	*size = retrying([=] { return fgetxattr(original_fd, name, original, ATTRIBUTES_SIZE); });
	if (*size < 0)
		return -1;
	ssize_t held = retrying([=] { return fgetxattr(copy_fd, name, copy, ATTRIBUTES_SIZE); });
	return held == *size && memcmp(original, copy, (size_t)held) == 0 ? 1 : 0;
}

// Gives the copy the original's value of one attribute, unless it has it.
static int carry_attribute(int original_fd, int copy_fd, const char *name, attribute_lists *lists)
{
	ssize_t size;
	int matches = attribute_matches(original_fd, copy_fd, name, lists, &size);
	if (matches != 0)
		return matches > 0 ? 0 : -1;
	const char *value = lists->original_value;
	return retrying([=] { return fsetxattr(copy_fd, name, value, (size_t)size, 0); });
}

// Carries every attribute of the original of one kind.
static int carry_attributes(int original_fd, int copy_fd, attribute_lists *lists, int kind)
{
	const char *names = lists->original_names;
	for (const char *at = names; at < names + lists->original_length; at += strlen(at) + 1)
		if (kind_of_attribute(at) == kind &&
		    carry_attribute(original_fd, copy_fd, at, lists) != 0)
			return -1;
	return 0;
}

// The owner and group are kept, or nothing is saved: a copy of another
// group or owner would hand the text to other people. Without the privilege
// to give files away, only a copy that has them already can be saved.
static int carry_owner(const struct stat *original, int copy_fd)
{
	struct stat copy;
	if (retrying([&] { return fstat(copy_fd, &copy); }) != 0)
		return -1;
	if (copy.st_uid == original->st_uid && copy.st_gid == original->st_gid)
		return 0;
	return retrying([=] { return fchown(copy_fd, original->st_uid, original->st_gid); });
}

// The inode flags an owner may set with chattr: no access time, no dump,
// secure deletion, synchronous updates, undeletable, data journalling, no
// tail merging, top of a directory tree.
static const int carried_flags = FS_NOATIME_FL | FS_NODUMP_FL | FS_SECRM_FL | FS_SYNC_FL |
				 FS_UNRM_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_TOPDIR_FL;

int posix_flags_of(int fd, int *flags)
{
	*flags = 0;
	if (retrying([=] { return ioctl(fd, FS_IOC_GETFLAGS, flags); }) == 0)
		return 0;
	*flags = 0;
	// FUSE answers EINVAL or ENOSYS where a kernel file system answers ENOTTY.
	return errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS ? 0 : -1;
}

// Gives the copy the original's carried flags and drops those it lacks.
static int carry_flags(int original_fd, int copy_fd)
{
	int original, copy;
	if (posix_flags_of(original_fd, &original) != 0 || posix_flags_of(copy_fd, &copy) != 0)
		return -1;
	int wanted = (copy & ~carried_flags) | (original & carried_flags);
	if (wanted == copy)
		return 0;
	return retrying([&] { return ioctl(copy_fd, FS_IOC_SETFLAGS, &wanted); });
}

static int carry_mode(const struct stat *original, int copy_fd)
{
	struct stat copy;
	if (retrying([&] { return fstat(copy_fd, &copy); }) != 0)
		return -1;
	if ((copy.st_mode & 07777) == (original->st_mode & 07777))
		return 0;
	return retrying([=] { return fchmod(copy_fd, original->st_mode & 07777); });
}

// 0 when the copy carries all the original carries, else -1: the system may
// have dropped a set-id bit or a capability without a word.
static int check_copy(int original_fd, int copy_fd, const struct stat *original,
		      attribute_lists *lists)
{
	struct stat copy;
	if (retrying([&] { return fstat(copy_fd, &copy); }) != 0 ||
	    copy.st_uid != original->st_uid || copy.st_gid != original->st_gid ||
	    (copy.st_mode & 07777) != (original->st_mode & 07777))
		return -1;
	int original_flags, copy_flags;
	if (posix_flags_of(original_fd, &original_flags) != 0 ||
	    posix_flags_of(copy_fd, &copy_flags) != 0 ||
	    ((original_flags ^ copy_flags) & carried_flags) != 0)
		return -1;
	const char *names = lists->original_names;
	for (const char *at = names; at < names + lists->original_length; at += strlen(at) + 1) {
		ssize_t size;
		if (attribute_matches(original_fd, copy_fd, at, lists, &size) != 1)
			return -1;
	}
	return 0;
}

// Sets only what differs, in an order in which no step undoes an earlier
// one: the owner first, since a change of owner clears set-id bits and
// capabilities; the other attributes and the flags before the mode, which
// may deny the writing they need; the ACL after it; the capabilities last.
int platform_carry_metadata(const held_target *target, int original_fd)
{
	int copy_fd = target->copy;
	// As the original was before its first read: the replace refuses one
	// whose owner, mode or attributes changed since, as their ctime tells.
	const struct stat *original = &target->original;
	if (carry_owner(original, copy_fd) != 0)
		return -1;
	attribute_lists lists;
	lists.original_length = attribute_names(original_fd, lists.original_names, &lists.original_kept);
	if (lists.original_length < 0 || remove_extra_attributes(copy_fd, &lists) != 0 ||
	    carry_attributes(original_fd, copy_fd, &lists, ATTRIBUTE_PLAIN) != 0 ||
	    carry_flags(original_fd, copy_fd) != 0 || carry_mode(original, copy_fd) != 0 ||
	    carry_attributes(original_fd, copy_fd, &lists, ATTRIBUTE_ACL) != 0 ||
	    carry_attributes(original_fd, copy_fd, &lists, ATTRIBUTE_CAPABILITY) != 0)
		return -1;
	return check_copy(original_fd, copy_fd, original, &lists);
}
