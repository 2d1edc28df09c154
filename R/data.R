#' Iowa corn and soybean survey (Battese, Harter and Fuller, 1988)
#'
#' June Enumerative Survey segments and LANDSAT pixel classifications for 12 Iowa counties in
#' 1978, the data set on which the nested-error model for small areas was introduced. A segment
#' is an area unit of about 250 hectares; counties are the small areas.
#'
#' Row 33 of `cornsoy` (Hardin county, its second segment) is often treated as an outlier: its
#' corn hectares repeat those of the segment before it. Both tables keep all rows; drop that row
#' explicitly for the 36-segment analysis.
#'
#' @format `cornsoy`: a data frame with 37 rows, one per sample segment:
#' \describe{
#'   \item{county}{county code, 1 to 12}
#'   \item{corn_hectares}{hectares of corn in the segment, from the survey}
#'   \item{soybean_hectares}{hectares of soybeans in the segment, from the survey}
#'   \item{corn_pixels}{pixels classified as corn in the segment}
#'   \item{soybean_pixels}{pixels classified as soybeans in the segment}
#' }
#'
#' `cornsoy_counties`: a data frame with 12 rows, one per county:
#' \describe{
#'   \item{county}{county code, as in `cornsoy`}
#'   \item{county_name}{county name}
#'   \item{sample_segments}{number of sample segments of the county}
#'   \item{population_segments}{number of segments in the county, the population size}
#'   \item{mean_corn_pixels}{population mean of `corn_pixels` over all segments of the county}
#'   \item{mean_soybean_pixels}{population mean of `soybean_pixels`}
#' }
#' @source G. E. Battese, R. M. Harter and W. A. Fuller (1988), An error-components model for
#'   prediction of county crop areas using survey and satellite data. *Journal of the American
#'   Statistical Association* 83(401), 28-36.
#' @examples
#' head(cornsoy)
#' cornsoy_counties[, c("county_name", "sample_segments", "population_segments")]
"cornsoy"

#' @rdname cornsoy
"cornsoy_counties"
