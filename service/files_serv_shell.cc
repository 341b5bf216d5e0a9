#include "service/files_serv_shell.h"

#include <new>
#include <vector>

#include "foundation/basics.h"
#include "fs/file_helpers.h"
#include "platform/platform.h"

FilesServShell::FilesServShell() {
  nextReloadTime = 0;
  dataDir = DataFolderPath();
  // Without a data folder, relative paths would land in whatever folder
  // the process was started from; better to keep nothing at all.
  if (!dataDir.IsEmpty()) {
    localIndexDir = dataDir + kLocalIndexFolder;
    configPath = dataDir + kConfigFileName;
    (void)MakePath(localIndexDir);
  }
  enumerator.localIndexDir = localIndexDir;
  manager.AddTask(this, 0, kPeriodMs);
}

FilesServShell::~FilesServShell() { manager.RemoveTask(this); }

void FilesServShell::Run() {
  const auto now = static_cast<uint32_t>(platform::CalendarSeconds());
  if (nextReloadTime < now) {
    nextReloadTime = now + kReloadSeconds;
    ReloadConfig();
  }

  try {
    MVarArray& pending = enumerator.pendingChanges;
    const MVariant actionKey(SrcFilesEnumerator::kActionKey);
    for (int32_t i = 0; i < pending.Count(); ++i) {
      MVarArray& entry = pending.ChildAt(i);
      const auto seen = static_cast<uint32_t>(entry.Value.ToInt());
      const int32_t actionIndex = entry.FindChild(actionKey, false);
      const MString action = actionIndex < 0 ? MString() : entry.ChildAt(actionIndex).Value.ToString();
      const bool isDelete = action.Equals(SrcFilesEnumerator::kActionDelete);
      // Unsigned on purpose: a clock set back makes the entry due at once.
      if (!isDelete && now - seen <= kSettleSeconds) continue;

      const MString path = entry.Key.ToString();
      if (isDelete || PathExists(path)) ForwardChange(path, action);
      const MVariant key(entry.Key);  // the entry goes with the removal
      pending.RemoveChild(key);
      break;  // at most one entry per run
    }
  } catch (const std::bad_alloc&) {
    // The entry stays and is tried again at the next run.
  }
}

void FilesServShell::ReloadConfig() {
  if (configPath.IsEmpty()) return;
  try {
    MVarArray tree;
    if (!tree.LoadFromFile(configPath)) return;
    const int32_t dirs = tree.FindChild(MVariant(u"Dirs"), true);
    if (dirs >= 0) enumerator.SetDirs(tree.ChildAt(dirs));
    ApplyBackupConfig(tree, dirs >= 0 ? &tree.ChildAt(dirs) : nullptr);
  } catch (const std::bad_alloc&) {
    // Every setting stays as it was; the next reading tries again.
  }
}

void FilesServShell::ForwardChange(const MString& path, const MString& action) {
  for (int32_t i = 0; i < netClients.Count(); ++i) netClients[i]->SendChange(path, action);
}

namespace {

// The child of node with this key, or null; never creates one, so that
// reading a setting cannot change a checksum.
MVarArray* FindNode(MVarArray& node, const char16_t* key) {
  const int32_t index = node.FindChild(MVariant(key), false);
  return index < 0 ? nullptr : &node.ChildAt(index);
}

MVariant ValueOf(MVarArray* node, const char16_t* key) {
  MVarArray* child = node == nullptr ? nullptr : FindNode(*node, key);
  return child == nullptr ? MVariant() : child->Value;
}

}  // namespace

void FilesServShell::ApplyBackupConfig(MVarArray& tree, MVarArray* dirs) {
  MVarArray* server = FindNode(tree, u"Server");
  (void)backupServer.Configure(ValueOf(server, u"Port").ToInt(), ValueOf(server, u"StorageRoot").ToString());

  std::vector<MString> watched;
  for (int32_t i = 0; dirs != nullptr && i < dirs->Count(); ++i) watched.push_back(dirs->ChildAt(i).Key.ToString());

  // A missing section counts as an empty one.
  MVarArray none;
  none.Key = MVariant(u"Clients");
  MVarArray* clients = FindNode(tree, u"Clients");
  if (clients == nullptr) clients = &none;
  if (clients->Checksum() != clientsConfig.Checksum()) {
    (void)clientsConfig.CopyFrom(*clients, true);
    netClients.Clear();
    for (int32_t i = 0; i < clientsConfig.Count(); ++i) {
      MVarArray& entry = clientsConfig.ChildAt(i);
      NetClient* client = netClients.Append();
      if (client == nullptr) break;
      client->localIndexDir = localIndexDir;
      client->SetWatchedFolders(watched);
      client->SetServer(entry.Key.ToString(), entry.Value.ToInt(), ValueOf(&entry, u"Speed").ToInt());
    }
  } else {
    // The watched folders may change while "Clients" does not.
    for (int32_t i = 0; i < netClients.Count(); ++i) netClients[i]->SetWatchedFolders(watched);
  }
}
