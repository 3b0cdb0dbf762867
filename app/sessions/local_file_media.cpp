// The local-file adapter's BLOB cell reads: the table metadata of browsing and a fresh connection
// of the adapter lent to the BLOB cell operations (app/media/blob_cells.hpp). Each call blocks the
// calling thread until the adapter's step has ended; the operations run on worker threads.
#include "app/media/blob_cells.hpp"
#include "app/sessions/block_on.hpp"
#include "app/sessions/local_file.hpp"

namespace veldorn::sessions {

namespace {

class LocalFileBlobCells final : public media::BlobCellDatabase {
 public:
  explicit LocalFileBlobCells(const LocalFileAdapter& adapter) : adapter_(adapter) {}

  media::MediaResult<media::TableMetadataDto> load_table_metadata(const media::TableRef& table) override {
    return block_on(adapter_.table_metadata(table));
  }

  media::MediaResult<std::shared_ptr<media::VantuConnection>> connect() override {
    auto conn = block_on(adapter_.connect());
    if (!conn) return std::unexpected(std::move(conn).error());
    return conn->get_inner_connection();
  }

 private:
  const LocalFileAdapter& adapter_;
};

}  // namespace

std::shared_ptr<media::BlobCellDatabase> LocalFileAdapter::blob_cells() const {
  return std::make_shared<LocalFileBlobCells>(*this);
}

}  // namespace veldorn::sessions
