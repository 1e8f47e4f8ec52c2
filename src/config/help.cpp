/*
 * Holds the full Indonesian help text of the program as one raw string literal and hands it out
 * through HelpText. Load passes it to its help writer when help is asked for.
 */
#include "config/config.h"

namespace tavi::config {

namespace {

// Describes the rules the code applies: flags win over TAVI_ADDR and TAVI_DATA, those win over the
// file, and the file wins over ":80" and "data". The file accepts only the keys addr and data and
// skips lines starting with # or ;. A change to Load or parseLine should be matched here. The
// sub-command list also appears in Load's unknown-command message. The literal ends with a newline
// before its closing delimiter, so the text ends with a line break.
constexpr std::string_view kHelp =
    R"(TAVI CBT: aplikasi ujian berbasis komputer (CBT) untuk sekolah. Satu file, siswa cukup memakai browser.

CARA PAKAI
  tavi [opsi]                   menjalankan server ujian
  tavi seed [opsi]              mengisi database dengan data contoh untuk mencoba
  tavi token [opsi]             membuat token baru untuk satu ruang (-room "Ruang 1")
  tavi backup [opsi]            membuat backup database dan gambar soal sekarang
  tavi restore [opsi] FILE.zip  memulihkan data dari file backup (server harus mati)
  tavi service install|uninstall|start|stop|status
                                memasang dan mengatur TAVI CBT sebagai layanan Windows

OPSI SERVER
  -addr ALAMAT   alamat dan port server (bawaan ":80")
                 ":80"   = semua jaringan, port 80: siswa membuka http://IP-server
                 ":8080" = port 8080: siswa membuka http://IP-server:8080
  -data FOLDER   folder data: database, gambar soal, backup dan log (bawaan "data")
                 Simpan di disk internal komputer ini, jangan di drive jaringan
                 atau flashdisk.
  -config FILE   file konfigurasi (bawaan: tavi.conf di folder kerja, jika ada)
  -h, --help     menampilkan bantuan ini
  -v, --version  menampilkan versi program

VARIABEL LINGKUNGAN
  TAVI_ADDR      sama dengan -addr
  TAVI_DATA      sama dengan -data
  TAVI_CONFIG    sama dengan -config

FILE KONFIGURASI (tavi.conf)
  Satu pengaturan per baris, berbentuk kunci = nilai. Kunci yang ada: addr, data.
  Baris kosong dan baris yang diawali # atau ; dilewati. Contoh:
    # server ujian lab komputer
    addr = :8080
    data = data-ujian

URUTAN PRIORITAS (yang di atas menang)
  1. opsi di baris perintah (-addr, -data)
  2. variabel lingkungan (TAVI_ADDR, TAVI_DATA)
  3. file konfigurasi (tavi.conf)
  4. nilai bawaan (:80 dan folder "data")

CATATAN
  - Mode LAN, online atau hybrid dipilih saat setup awal di browser dan disimpan
    di database, bukan di sini.
  - Di Linux, port di bawah 1024 (termasuk 80) butuh izin khusus; pesan saat
    server gagal dibuka menjelaskan caranya. Atau pakai -addr :8080.
  - Petunjuk lengkap untuk sekolah ada di README yang menyertai program ini.
  - Petunjuk memasang di server dan sebagai layanan ada di bagian "Pemasangan"
    README yang sama.

CONTOH
  tavi                                    port 80, data di folder "data"
  tavi -addr :8080 -data D:\data-ujian    port 8080, data di D:\data-ujian
  TAVI_ADDR=:8080 tavi                    port diambil dari variabel lingkungan
)";

}  // namespace

// Returns a view into a constexpr literal, so it stays valid for the whole program and needs no
// allocation.
std::string_view HelpText() { return kHelp; }

}  // namespace tavi::config
